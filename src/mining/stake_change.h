#pragma once

// Applying a pending stake change to its share row, in exact decimals, and the status of the
// stake requests.

#include <cstdint>
#include <string_view>

#include "core/decimal.h"
#include "core/error.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

// The integer part of a decimal text (toward zero); an empty text counts as "0". Exact at any
// size; an unparsable text is "failed to parse value: <reason>".
Result<core::Decimal> TruncateDecimal(std::string_view text);

// Applies the pending change of share `id` ("add": space + new space and stake asset + new
// stake asset with two decimals; "sub": the new space and the new stake asset as stored), sets
// `status` and empties the pending fields.
Status UpdateMinerRegisterByID(db::Db& db, int64_t id, std::string_view status);

// Every stake request still "initializing" gets `status`.
Status UpdateStakeStatus(db::Db& db, std::string_view status);

// Whether a stake request has reached "finish".
bool CheckStakeMiner(db::Db& db);

}  // namespace keelbox::mining
