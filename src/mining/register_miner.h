#pragma once

// The owner's request to lend a share to a mining pool or to stake space: admission, space
// check and records. A refused stake is reported to the management platform as "failed".

#include "core/error.h"
#include "mining/mining_deps.h"
#include "mining/register_request.h"

namespace keelbox::mining {

inline constexpr std::string_view kMsgRegisterSuccess = "miner register successful";
inline constexpr std::string_view kMsgParameterIncorrect = "The parameter is incorrect";

// Accepts a decoded request; the error's message is the refusal to answer.
Status RegisterMinerShare(const MiningDeps& deps, const RegisterMinerRequest& req);

// A request whose body did not decode: a stake among them is reported "failed".
void RefuseUndecodedRequest(const MiningDeps& deps, const RegisterMinerRequest& partial);

}  // namespace keelbox::mining
