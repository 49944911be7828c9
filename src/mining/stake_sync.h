#pragma once

// Reporting stake outcomes to the management platform (at once, and again until delivered) and
// the check that a stake lets the device be released.

#include <string_view>

#include "core/error.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {

// Reports one outcome with the peer id of the device record of `device_id` (empty when there
// is none).
Status CrestMinerStakeSyncFun(const MiningDeps& deps, std::string_view device_id,
                              std::string_view stake_status, std::string_view memo);

// Reports the finished and failed stake requests not yet delivered (every one when `force`);
// a delivered one is marked stake_sync. A failed report leaves its row for the next run.
void ProcessPendingStakeSync(const MiningDeps& deps, bool force);

// An error when an active stake keeps the device from being released: the platform must be
// cancelling it ("cancel_running").
Status ValidateMinerStake(const MiningDeps& deps, std::string_view device_id);

}  // namespace keelbox::mining
