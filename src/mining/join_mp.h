#pragma once

// The join job: carries out the share and stake requests whose join task is "started" — gives
// the owner's bucket what the share leaves, rewrites and restarts the storage daemon, registers
// the share with its pool — and ends each in "finish" or "failed". Runs every 30 seconds.

#include <string>

#include "db/entities.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {

// The pool registration body of `share` from the device record and the share's bucket record.
std::string PoolRegisterBody(const MiningDeps& deps, const db::MinerRegisterEntity& share,
                             std::string_view space, const db::CrestEntity& crest,
                             const db::StorageAccessInfoEntity& bucket);

// The space a share or stake holds once its join is done: its `space`, or for a pending stake
// change the exact sum ("add") or the new space ("sub"), in the shortest decimal form.
std::string ResultingSpace(const db::MinerRegisterEntity& share);

void JoinMp(const MiningDeps& deps);

}  // namespace keelbox::mining
