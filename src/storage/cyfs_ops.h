#pragma once

// The optional services beside the storage stack: the job that activates and binds the CYFS
// OOD after a deployment request, and the removal and re-initialisation that the storage reset
// calls. Failures are logged; none is returned.

#include "storage/box_context.h"
#include "storage/conf_files.h"
#include "storage/ood_client.h"

namespace keelbox::storage {

struct CyfsDeps {
  ConfDeps conf;   // the service rows, tasks, bind records and the CBS file
  OodClient& ood;  // shared with the check route
};

// One run of the CYFS deployment job.
void DeployCyfs(const CyfsDeps& deps);

void UninstallIpfs(const BoxContext& box);
void UninstallCbs(const BoxContext& box);
void UninstallCyfs(const BoxContext& box);
// Runs the OOD installer afresh and waits (up to about 300 seconds) for its access token.
void InitCyfs(const BoxContext& box);

}  // namespace keelbox::storage
