/*
 * Delivers stake outcomes to the platform and asks it whether a staked device may be released.
 * Both the single report and the batch run go through CrestMinerStakeSyncFun; the batch keeps its
 * progress in the `stake_sync` column, so it needs no state in memory between runs.
 */
#include "mining/stake_sync.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "mining/committed_space.h"
#include "outbound/platform_client.h"

namespace keelbox::mining {

Status CrestMinerStakeSyncFun(const MiningDeps& deps, std::string_view device_id,
                              std::string_view stake_status, std::string_view memo) {
  std::string peer_id;
  // A lookup that finds nothing or fails is no error: the report still goes out, with an empty
  // peer id.
  if (auto crest = deps.conf.db.First<db::CrestEntity>("device_id = ?", {std::string(device_id)})) {
    peer_id = crest->peer_id;
  }
  auto sent = outbound::CrestMinerStakeSync(deps.cloud, device_id, stake_status, memo, "", peer_id);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

void ProcessPendingStakeSync(const MiningDeps& deps, bool force) {
  db::Db& db = deps.conf.db;
  log::Info("Start to process  pending stake sync");
  auto query = db.Model<db::StakeMinerEntity>().Where(
      "(status = ? OR status = ?) AND is_delete = ?",
      {std::string(kShareFinish), std::string(kShareFailed), kNotDeleted});
  if (!force) query.Where("stake_sync = ?", {false});
  auto rows = query.Find();
  if (!rows) {
    log::Errorf("Error querying StakeMinerEntity: %v", rows.error());
    return;
  }
  if (rows->empty()) return;
  std::string device_id;
  if (auto crest = db.First<db::CrestEntity>()) device_id = crest->device_id;
  for (auto& row : *rows) {
    // One failed report does not hold up the rows after it.
    if (!CrestMinerStakeSyncFun(deps, device_id, row.status, row.stake_memo)) continue;
    // Set only after delivery. If the save fails, the stored row stays unmarked and a later run
    // reports it again, so the platform can receive the same outcome more than once.
    row.stake_sync = true;
    if (auto saved = db.Save(row); !saved) {
      log::Errorf("Error updating StakeMinerEntity: %v", saved.error());
    } else {
      log::Infof("Successfully updated miner %v with stake_sync = true", row.id);
    }
  }
}

Status ValidateMinerStake(const MiningDeps& deps, std::string_view device_id) {
  if (device_id.empty()) return Fail(ErrorKind::kInvalidArgument, "device ID is required");
  auto stake = deps.conf.db.First<db::MinerRegisterEntity>(
      "is_delete = ? AND is_stake = ? AND status = ?",
      {kNotDeleted, true, std::string(kShareFinish)});
  if (!stake) return {};
  auto data = outbound::GetSpaceData(deps.cloud, device_id);
  // With a finished stake on record, a platform that cannot be asked also blocks the release, but
  // as kUnavailable instead of kInvalidArgument.
  if (!data) {
    return Fail(ErrorKind::kUnavailable, core::Sprintf("failed to get space data: %s", data.error()));
  }
  if (data->status != kCancelRunning) {
    return Fail(ErrorKind::kInvalidArgument, "the stake pool cannot be unbound");
  }
  return {};
}

}  // namespace keelbox::mining
