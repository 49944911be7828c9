#pragma once

// What the companion app asks before offering a stake: whether the device may stake, the
// space it could stake, and whether stakes or shares are active.

#include <string>

#include "core/decimal.h"
#include "core/error.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {

struct StakeCheck {
  bool stake_device_valid = false;
  core::Decimal crest_space;  // GB
  bool stake_miner = false;
  bool join_pool = false;
};

// An error when there is no device record ("device does not bound").
Result<StakeCheck> CheckStake(const MiningDeps& deps);

// The data disk (GB) less the IPFS reserve, 3 GB and the active shares; exact.
core::Decimal GetCrestSpace(const MiningDeps& deps, std::string_view data_disk_size);

}  // namespace keelbox::mining
