#pragma once

#include <string>

#include "appliance/box_context.h"
#include "core/error.h"

namespace keelbox::storage {

inline constexpr const char* kInstallerDir = "/opt/keelbox_install";

// One run of the installer package.
struct InstallRequest {
  std::string access_key;  // secret: never logged
  std::string secret_key;  // secret: never logged
  std::string version;
  bool upgrade = false;
  bool default_package = false;  // use the package placed on the device in advance
  bool use_cn_mirror = false;
  std::string deploy_type;  // "thin" deploys without IPFS
};

// Fetches (or takes from the device), unpacks and runs the installer package as one bash
// command with a time limit of 1800 seconds; on expiry the command's process group is killed.
// The two keys reach the script through the command's environment, never a command line. A
// failed run is returned.
Status SvcRun(const appliance::BoxContext& box, const InstallRequest& request);

// Runs the package's "reset.sh" ("-r" keeps the data) when the script and the deployment
// directory exist; success when there is nothing to run.
Status UninstallSvc(const appliance::BoxContext& box, bool retain_data);

// Prepares a roll back: drops the docker watchdog's cron entry (restarting cron) and the
// storage daemon's IPFS repository.
Status RollbackSvc(const appliance::BoxContext& box);

// Runs the package's "stop_service.sh", which stops the pin service after a deployment.
Status StopPinSvc(const appliance::BoxContext& box);

}  // namespace keelbox::storage
