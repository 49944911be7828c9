#pragma once

// The space committed to mining pools: the GB of the active shares of "miner_register".

#include <cstdint>
#include <string_view>

#include "core/decimal.h"
#include "core/error.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

// An active share: not removed, and finished (or without a status). Bound with 0 and "finish".
inline constexpr std::string_view kActiveShareWhere =
    "(is_delete IS NULL OR is_delete = ?) AND (status = ? OR status IS NULL)";
inline constexpr int64_t kNotDeleted = 0;
inline constexpr std::string_view kShareFinish = "finish";

inline constexpr std::string_view kMsgQueryMinerNumberFailed = "Query miner number failed";
inline constexpr std::string_view kMsgConvertSpaceFailed = "Convert space failed: ";

// Bytes in one GB of a share.
inline constexpr int64_t kBytesPerGb = int64_t{1} << 30;

// The sum of `space` (GB) over the active shares; 0 when there are none. Only values that are
// decimal integers ("120", "-5", "+7") count: the others are logged "Convert space failed: "
// with the reason and skipped, as is a value that would take the sum out of range. A failed
// query is logged "Query miner number failed" and returned.
Result<int64_t> CommittedSpaceGb(db::Db& db);

// The whole GB of an exact figure as the disk-space arithmetic takes it (shares are whole GB, far
// inside a double's exact range).
double WholeGb(const core::Decimal& gb);

// A decimal 64-bit integer with an optional sign and nothing around it; the error reads
// `parsing "1.5": invalid syntax` or `parsing "99999999999999999999": value out of range`.
Result<int64_t> ParseDecimalInt(std::string_view text);

}  // namespace keelbox::mining
