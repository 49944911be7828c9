/*
 * Adds up the GB of the active shares and holds the strict integer parser that decides which
 * stored texts count. CommittedSpaceGb loads the rows and passes each one through ParseDecimalInt;
 * a bad row is left out, while a failed query ends the whole sum. WholeGb serves callers that hold
 * an exact decimal sum and need a double.
 */
#include "mining/committed_space.h"

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "db/db.h"

namespace keelbox::mining {

Result<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking the characters first keeps the two errors apart: "", "1.5" and "+-5" are invalid
  // syntax, so from_chars below can fail on range alone.
  bool only_digits = !digits.empty();
  for (char c : digits) only_digits = only_digits && c >= '0' && c <= '9';
  if (!only_digits) {
    return Fail(ErrorKind::kInvalidArgument, core::Sprintf("parsing %q: invalid syntax", text));
  }
  // from_chars takes a minus but no plus, so "+7" is passed as "7". Keeping the minus in the text
  // lets the lowest int64_t parse, as its magnitude does not fit a positive one.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return Fail(ErrorKind::kInvalidArgument, core::Sprintf("parsing %q: value out of range", text));
  }
  return value;
}

double WholeGb(const core::Decimal& gb) {
  return static_cast<double>(gb.Truncate().ToInt64().value_or(0));
}

Result<int64_t> CommittedSpaceGb(db::Db& db) {
  const std::vector<db::Value> active = {kNotDeleted, kShareFinish};
  auto count = db.Count<db::MinerRegisterEntity>(kActiveShareWhere, active);
  if (!count) {
    log::Errorw(kMsgQueryMinerNumberFailed, {{"error", count.error()}});
    return std::unexpected(std::move(count.error()));
  }
  if (*count == 0) return 0;

  auto shares =
      db.Model<db::MinerRegisterEntity>().Where(kActiveShareWhere, active).Select({"space"}).Find();
  if (!shares) {
    log::Errorw(kMsgQueryMinerNumberFailed, {{"error", shares.error()}});
    return std::unexpected(std::move(shares.error()));
  }
  int64_t total = 0;
  for (const auto& share : *shares) {
    auto gb = ParseDecimalInt(share.space);
    int64_t sum = 0;
    // The result goes to a separate variable, so an overflowing row is reported like a parse error
    // and total keeps its last good value.
    if (gb && __builtin_add_overflow(total, *gb, &sum)) {
      gb = Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("parsing %q: value out of range", share.space));
    }
    if (!gb) {
      log::Error(kMsgConvertSpaceFailed, gb.error());
      continue;
    }
    total = sum;
  }
  return total;
}

}  // namespace keelbox::mining
