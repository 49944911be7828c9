#pragma once

// The admission of a share or stake request: the checks in order, each with its message, and
// the space check that also picks the share's bucket.

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/entities.h"
#include "mining/mining_deps.h"
#include "mining/register_request.h"

namespace keelbox::mining {

inline constexpr std::string_view kDeviceTypeStake = "stake";
inline constexpr std::string_view kDeviceTypeRent = "rent";

// Empty when the request may go on, otherwise the refusal. `crest` is the first device record
// (empty when it could not be read).
std::string CheckMinerRegister(const MiningDeps& deps, const RegisterMinerRequest& req,
                               const db::CrestEntity& crest);

// The bucket of the new share ("sharebucket1" or "sharebucket2"; a stake always the first), or
// the refusal as the error's message.
Result<std::string> CheckMinerRegisterSpace(const MiningDeps& deps, const RegisterMinerRequest& req,
                                            const db::CrestEntity& crest);

// "stake" or "rent" as the device cloud types `device_id` ("stake" in test mode); any other
// type, or a failed call, is an error with the refusal.
Result<std::string> GetDeviceType(const MiningDeps& deps, std::string_view device_id);

// The IPFS reserve in GB: deploy.storageMax without a trailing "GB"; 100 when that does not
// parse.
int64_t IpfsReserveGb(const MiningDeps& deps);

}  // namespace keelbox::mining
