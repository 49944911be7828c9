#pragma once

// The requests to a mining pool's HTTP service: a share's registration and the device's
// removal. Both are skipped (and succeed) while deploy.poolClosed is set, and both go out on the
// 30-second client.

#include <string>
#include <string_view>

#include "core/error.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {

inline constexpr std::string_view kMsgPoolAddressMissing = "the mining pool address does not exist";
// The pool's answer when it does not know the device: the device is out of the pool.
inline constexpr std::string_view kMsgPoolMinerNotFound = "Failed to find miner";

// The pool's base URL: the address of `pool_name` from the device cloud when a name is given
// (its error is returned), else `default_address`; an empty address is an error.
Result<std::string> PoolAddress(const MiningDeps& deps, std::string_view default_address,
                                std::string_view pool_name);

// POST "<address>/api/v1/minerManage/tessel_miner_register" with the JSON `body`.
Status RegisterMiner(const MiningDeps& deps, std::string_view default_address,
                     std::string_view pool_name, std::string body);

// DELETE "<address>/api/v1/minerManage/crest_miner/<device_id>", signed with the mining-pool
// signing token.
Status DeleteMiner(const MiningDeps& deps, std::string_view default_address,
                   std::string_view device_id, std::string_view pool_name);

// SHA-1 over the pool signing token, the timestamp and the device id, sorted by bytes and
// joined, as 40 lower-case hexadecimal digits.
std::string PoolSignature(std::string_view pool_sign_token, std::string_view timestamp,
                          std::string_view device_id);

}  // namespace keelbox::mining
