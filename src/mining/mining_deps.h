#pragma once

// What the mining-pool and staking jobs and handlers act through.

#include <mutex>

#include "daemon_conf/conf_files.h"
#include "db/states.h"
#include "outbound/cloud_http.h"

namespace keelbox::outbound {
class StorageDaemon;
}

namespace keelbox::mining {

// Every reference must outlive its users.
struct MiningDeps {
  daemon_conf::ConfFiles conf;       // platform, device configuration, database, daemon file
  const outbound::CloudDeps& cloud;  // device cloud and management platform (pool addresses,
                                     // device checks, stake reports); its `http` sends the
                                     // pool requests on the 30-second client
  outbound::StorageDaemon& daemon;   // purge and resize
  // Held by a registration from its admission checks to its row writes, and by a removal from
  // its checks to its task: without it two requests at once both pass the checks (the share
  // limit, the free space, "a removal is already under way") before either has written.
  std::mutex& share_lock;
};

// Share words.
inline constexpr std::string_view kShareInitializing = "initializing";
inline constexpr std::string_view kShareFailed = "failed";
inline constexpr std::string_view kShareDeleting = "deleting";
inline constexpr std::string_view kShareDeleteFailed = "delete_failed";
inline constexpr std::string_view kShareDeleteFinish = "delete_finish";
inline constexpr std::string_view kModifyAdd = "add";
inline constexpr std::string_view kModifySub = "sub";
using db::kOwnerBucket;
using db::kShareBucket1;
using db::kShareBucket2;
// The platform's stake status while it cancels a stake.
inline constexpr std::string_view kCancelRunning = "cancel_running";
// A share that is not removed.
inline constexpr std::string_view kNotRemovedWhere = "is_delete IS NULL OR is_delete = ?";

}  // namespace keelbox::mining
