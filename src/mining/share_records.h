#pragma once

// The records of a share or stake request: the share row, the stake request row and the join
// task, and the reads and changes of a share by id.

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/entities.h"
#include "mining/register_request.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

// A share "initializing" in `bucket` with its join task; a first stake also gets its stake
// request row in the same transaction; a stake that exists gets the change ("add") instead.
// `rent` marks a stake of a rented device. The error's message is the answer.
Status CreateMinerRegisterAndStake(db::Db& db, const RegisterMinerRequest& req,
                                   std::string_view bucket, bool rent);

// Records a pending change ("add" or "sub") of stake `id`: the row goes back to
// "initializing" with the new space and asset, and a stake request row records the change.
Status ModifyMiner(db::Db& db, int64_t id, std::string_view modify, const RegisterMinerRequest& req);

// The share "id = ?"; "miner with ID %d not found" or "failed to query miner: ...".
Result<db::MinerRegisterEntity> GetMinerByID(db::Db& db, int64_t id);

}  // namespace keelbox::mining
