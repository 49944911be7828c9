#pragma once

// The deployment job of the storage stack: install, upgrade and roll back alike, told apart by
// the service row's state ("initializing" or "upgrading") and its roll-back flag. Run every 30
// seconds by its loop; one pass takes the newest "svc" "deploy" task when it is "started".
//
//   const storage::DeployDeps deps{conf, update_daemon_ids, set_quota, hooks};  // kept
//   storage::DeploySvc(deps).Run();

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "daemon_conf/conf_files.h"
#include "storage/lifecycle_hooks.h"

namespace keelbox::storage {

struct DeployDeps {
  // The box (platform and device configuration), the database and the lock of the storage
  // daemon's configuration file.
  daemon_conf::ConfFiles conf;
  // Copies the storage daemon's peer id and space ids into the database after each pass.
  std::function<void()> update_daemon_ids;
  // Sets the hard quota of the owner's bucket "mybucket" to `bytes` with the bucket keys.
  std::function<Status(int64_t bytes, std::string_view access_key, std::string_view secret_key)>
      set_quota;
  LifecycleHooks hooks;
};

class DeploySvc {
 public:
  // `deps` must outlive the job; the loop keeps one set for every pass.
  explicit DeploySvc(const DeployDeps& deps) : deps_(deps) {}

  // One pass over the service rows. Failures are logged and end in the rows' state words.
  void Run();

 private:
  const DeployDeps& deps_;
};

}  // namespace keelbox::storage
