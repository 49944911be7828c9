#pragma once

// The optional services beside the storage stack: the job that activates and binds the CYFS
// OOD after a deployment request, and the removal and re-initialisation that the storage reset
// calls. Failures are logged; none is returned.

#include "addons/ood_client.h"
#include "appliance/box_context.h"
#include "daemon_conf/conf_files.h"

namespace keelbox::addons {

struct CyfsDeps {
  daemon_conf::ConfFiles conf;  // the service rows, tasks, bind records and the CBS file
  OodClient& ood;               // shared with the check route
};

// One run of the CYFS deployment job.
void DeployCyfs(const CyfsDeps& deps);

void UninstallIpfs(const appliance::BoxContext& box);
void UninstallCbs(const appliance::BoxContext& box);
void UninstallCyfs(const appliance::BoxContext& box);
// Runs the OOD installer afresh and waits (up to about 300 seconds) for its access token.
void InitCyfs(const appliance::BoxContext& box);

}  // namespace keelbox::addons
