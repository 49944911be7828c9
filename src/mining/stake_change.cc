/*
 * Settles the pending stake change of one register row and updates or counts stake requests by
 * status. The pending texts become exact decimals, are combined with the stored space and asset as
 * `space_modify` says, and go back as text in a single update that also clears the pending fields,
 * so a later call finds nothing left to apply. The request functions work on another table and
 * share no state with this.
 */
#include "mining/stake_change.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "mining/committed_space.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {
namespace {

// Logs and falls back to zero, so an unreadable asset does not stop the change; an unreadable new
// space does, in UpdateMinerRegisterByID.
core::Decimal DecimalOr0(std::string_view text, std::string_view what, int64_t id) {
  auto d = core::Decimal::Parse(text);
  if (d) return *d;
  log::Errorf("Failed to convert %s to decimal for ID %d: %s", what, id, d.error());
  return {};
}

}  // namespace

Result<core::Decimal> TruncateDecimal(std::string_view text) {
  auto d = core::Decimal::Parse(text.empty() ? std::string_view("0") : text);
  if (!d) return Fail(ErrorKind::kInvalidArgument, core::Sprintf("failed to parse value: %s", d.error()));
  return d->Truncate();
}

Status UpdateMinerRegisterByID(db::Db& db, int64_t id, std::string_view status) {
  auto row = db.First<db::MinerRegisterEntity>("id = ?", {id});
  if (!row) {
    if (row.error().Is(ErrorKind::kNotFound)) {
      return Fail(ErrorKind::kNotFound, core::Sprintf("record with ID %d not found", id));
    }
    return Fail(ErrorKind::kDatabase,
                core::Sprintf("failed to query record with ID %d: %s", id, row.error()));
  }
  auto space = TruncateDecimal(row->space);
  if (!space) log::Errorf("Failed to convert Space to int for ID %d: %s", id, space.error());
  const core::Decimal space_int = space.value_or(core::Decimal());
  const core::Decimal stake_asset = DecimalOr0(row->stake_asset, "StakeAsset", id);
  const core::Decimal new_stake_asset =
      row->new_stake_asset.empty() ? core::Decimal() : DecimalOr0(row->new_stake_asset, "NewStakeAsset", id);
  // Has to parse before anything is written: a failure returns here with the row and its pending
  // change untouched. An empty text passes as 0.
  auto new_space = TruncateDecimal(row->new_stake_space);
  if (!new_space) {
    return Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("failed to convert NewStakeSpace to int for ID %d: %s", id,
                              new_space.error()));
  }

  std::string updated_space = row->space;
  std::string updated_asset = row->stake_asset;
  if (row->space_modify == kModifyAdd) {
    // Fractions are cut before the sum: space "100.7" and new space "50.9" give 100 + 50 = "150",
    // while assets "10.5" and "2.25" give "12.75".
    updated_space = (space_int + *new_space).String();
    updated_asset = (stake_asset + new_stake_asset).StringFixed(2);
    log::Infof("Calculated (Add) updatedSpace: %s, updatedStakeAsset: %s for ID %d", updated_space,
               updated_asset, id);
  } else if (row->space_modify == kModifySub) {
    // The pending values are the new totals here, not amounts to take away: space "100" with a new
    // space of "60.9" ends as "60".
    updated_space = new_space->String();
    updated_asset = row->new_stake_asset;
    log::Infof("Calculated (Sub) updatedSpace: %s, updatedStakeAsset: %s for ID %d", updated_space,
               updated_asset, id);
  } else {
    log::Warnf("Invalid spaceType '%s' for ID %d", row->space_modify, id);
  }

  std::vector<db::ColumnValue> columns = {{"status", std::string(status)},
                              {"new_stake_space", std::string()},
                              {"new_stake_asset", std::string()},
                              {"space_modify", std::string()}};
  if (updated_space != "0") columns.push_back({"space", updated_space});
  if (updated_asset != "0.00") columns.push_back({"stake_asset", updated_asset});
  if (auto r = db.UpdateColumns<db::MinerRegisterEntity>(columns, "id = ?", {id}); !r) {
    return Fail(ErrorKind::kDatabase,
                core::Sprintf("failed to update record with ID %d: %s", id, r.error()));
  }
  log::Infof("Successfully updated record for ID %d", id);
  return {};
}

Status UpdateStakeStatus(db::Db& db, std::string_view status) {
  // The condition keeps requests that have already left this status as they are.
  auto r = db.UpdateColumns<db::StakeMinerEntity>({{"status", std::string(status)}}, "status = ?",
                                                  {std::string(kShareInitializing)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

bool CheckStakeMiner(db::Db& db) {
  auto n = db.Count<db::StakeMinerEntity>("status = ?", {std::string(kShareFinish)});
  // A failed count reads as false, the same as no finished request.
  return n && *n > 0;
}

}  // namespace keelbox::mining
