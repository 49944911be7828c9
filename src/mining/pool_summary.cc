/*
 * Keeps the pool registration row of one fixed version and reads it back as a summary.
 * HandleMinerRegister finds the row by version alone and creates or overwrites it, while
 * GetTotalSpace takes just the rows that are also not deleted and finished. Both work through the
 * database handle they are given and keep no state between calls.
 */
#include "mining/pool_summary.h"

#include <vector>

#include "core/decimal.h"
#include "core/log.h"
#include "db/db.h"
#include "mining/committed_space.h"

namespace keelbox::mining {
namespace {

constexpr std::string_view kSummaryWhere = "version = ? AND is_delete = ? AND status = ?";

// Returns `add_to` plus the integer part of `space`, so a caller can thread a running sum through
// repeated calls: "10.9" added to 5 gives 15. Unparsable text, a negative integer part and a sum
// beyond 64 bits are errors.
Result<uint64_t> SizeOf(const std::string& space, uint64_t add_to) {
  auto d = core::Decimal::Parse(space);
  if (!d) return std::unexpected(std::move(d.error()));
  auto n = d->Truncate().ToInt64();
  if (!n || *n < 0) return Fail(ErrorKind::kInvalidArgument, "space out of range: " + space);
  uint64_t out = 0;
  if (__builtin_add_overflow(add_to, static_cast<uint64_t>(*n), &out)) {
    return Fail(ErrorKind::kInvalidArgument, "space out of range: " + space);
  }
  return out;
}

}  // namespace

Status HandleMinerRegister(db::Db& db, std::string_view space, std::string_view expire,
                           bool update_stack) {
  auto row = db.First<db::MinerRegisterEntity>("version = ?", {std::string(kSummaryVersion)});
  // Only not-found may lead on to creation; after another error the row might exist, and creating
  // one would leave two.
  if (!row && !row.error().Is(ErrorKind::kNotFound)) return std::unexpected(row.error());
  if (!row) {
    db::MinerRegisterEntity created;
    created.version = kSummaryVersion;
    created.status = kShareFinish;
    created.space = space;
    created.miner_pool_expire = expire;
    created.update_stack = update_stack;
    if (auto r = db.Create(created); !r) return std::unexpected(std::move(r.error()));
    log::Info("New miner register record created");
    return {};
  }
  // The status stays as the stored row has it; it is set to finished only on creation.
  row->space = space;
  row->miner_pool_expire = expire;
  row->update_stack = update_stack;
  if (auto r = db.Save(*row); !r) return std::unexpected(std::move(r.error()));
  log::Info("Miner register record updated");
  return {};
}

Result<PoolSummary> GetTotalSpace(db::Db& db) {
  const std::vector<db::Value> args = {std::string(kSummaryVersion), kNotDeleted,
                                       std::string(kShareFinish)};
  auto rows = db.Find<db::MinerRegisterEntity>(kSummaryWhere, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return Fail(ErrorKind::kNotFound, "no finished pool registration");
  PoolSummary out;
  for (const auto& row : *rows) {
    // One bad row fails the whole summary instead of being left out of the sum.
    auto size = SizeOf(row.space, out.size);
    if (!size) return std::unexpected(std::move(size.error()));
    out.size = *size;
  }
  if (rows->size() == 1) {
    out.expire = rows->front().miner_pool_expire;
    out.update_stack = rows->front().update_stack;
  }
  return out;
}

}  // namespace keelbox::mining
