/*
 * Gathers the facts for a stake decision from the device record, the device type and the share
 * rows. CheckStake loads the device record first, because its id and disk size feed the later
 * steps. An unreadable type, disk size or share query does not fail the whole check but shows as a
 * false flag or a zero size.
 */
#include "mining/stake_check.h"

#include "core/log.h"
#include "db/db.h"
#include "mining/committed_space.h"
#include "mining/miner_removal.h"
#include "mining/register_checks.h"

namespace keelbox::mining {
namespace {

bool CheckStakeDevice(const MiningDeps& deps, std::string_view device_id) {
  auto type = GetDeviceType(deps, device_id);
  if (!type) {
    log::Errorf("Failed to get device type for device id %s: %v", device_id, type.error());
    return false;
  }
  return true;
}

// Whether not-removed stakes and shares are in service or joining.
void CheckMinerStatus(db::Db& db, StakeCheck& out) {
  auto rows = db.Model<db::MinerRegisterEntity>()
                  .Where(kNotRemovedWhere, {kNotDeleted})
                  .Where("status = ? OR status IS NULL OR status = ?",
                         {std::string(kShareFinish), std::string(kShareInitializing)})
                  .Select({"is_stake"})
                  .Find();
  // A failed query leaves both flags false.
  if (!rows) return;
  for (const auto& row : *rows) (row.is_stake ? out.stake_miner : out.join_pool) = true;
}

}  // namespace

core::Decimal GetCrestSpace(const MiningDeps& deps, std::string_view data_disk_size) {
  // An unreadable size counts as 0, and the result is not clamped, so it can be negative. With
  // 1000 GB, a reserve of 100 and shares of 200 it is 1000 - 100 - 3 - 200 = 697.
  const core::Decimal disk = core::Decimal::Parse(data_disk_size).value_or(core::Decimal());
  return disk - IpfsReserveGb(deps) - 3 - GetTotalSpace(deps.conf.db, {});
}

Result<StakeCheck> CheckStake(const MiningDeps& deps) {
  auto crest = deps.conf.db.First<db::CrestEntity>();
  if (!crest) {
    if (crest.error().Is(ErrorKind::kNotFound)) return Fail(ErrorKind::kNotFound, "device does not bound");
    return std::unexpected(std::move(crest.error()));
  }
  StakeCheck out;
  out.stake_device_valid = CheckStakeDevice(deps, crest->device_id);
  out.crest_space = GetCrestSpace(deps, crest->data_disk_size);
  CheckMinerStatus(deps.conf.db, out);
  return out;
}

}  // namespace keelbox::mining
