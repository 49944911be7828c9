#pragma once

// Giving a share back: the owner's request (checked, then queued as a "delete" task) and the
// removal job that empties and shrinks the share's bucket, hands the space back to the owner's
// bucket, and tells the pool (and for a stake the platform) that the device leaves. The job
// runs every 30 seconds.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/decimal.h"
#include "core/error.h"
#include "mining/mining_deps.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

inline constexpr std::string_view kMsgRemovalQueued = "Mining pool service is being deleted";

// The owner's removal request for share `id`: the success answer, or the refusal as the
// error's message. A stake that the platform only reduces is recorded as a "sub" change.
Result<std::string> RequestMinerRemoval(const MiningDeps& deps, int64_t id);

// The space of the active shares in GB (exact), only of `version` when it is not empty; 0 on a
// database error.
core::Decimal GetTotalSpace(db::Db& db, std::string_view version);

// Empties `bucket` in the storage daemon, shrinks it to 0, gives the owner's bucket the disk
// less `total_space` GB, rewrites the daemon's sizes and restarts it.
Status DeleteMinerMpd(const MiningDeps& deps, std::string_view bucket, const core::Decimal& total_space);

// The removal job: one pass over the newest "delete" task.
void DeleteMinerTask(const MiningDeps& deps);

}  // namespace keelbox::mining
