/*
 * Works out how many GB of the data disk are left for a share and compares the quota with that
 * figure. ValidateQuota takes the disk size from the device record, then subtracts the IPFS limit,
 * the fixed reserve and the sum over the mining pool rows, all as Decimal.
 */
#include "apps/app_quota.h"

#include <charconv>

#include "core/decimal.h"
#include "core/log.h"
#include "zconfig.pb.h"

namespace keelbox::apps {
namespace {

// GB reserved beside the data: the system and the daemon's own files.
constexpr int64_t kReservedGb = 2 + 1;

// "50GB" and "50" both give 50. The number must fill the whole text, so "50 GB" or an empty value
// gives 0 and reserves nothing.
int64_t ReservedIpfsGb(std::string_view storage_max) {
  if (storage_max.ends_with("GB")) storage_max.remove_suffix(2);
  int64_t gb = 0;
  auto [end, ec] = std::from_chars(storage_max.data(), storage_max.data() + storage_max.size(), gb);
  return ec == std::errc() && end == storage_max.data() + storage_max.size() ? gb : 0;
}

core::Decimal PoolSpaceGb(db::Db& db) {
  core::Decimal sum;
  // Pools still initializing count as well, so their space is taken into account before they
  // finish. The parentheses matter, as AND binds tighter than OR.
  auto rows = db.Find<db::MinerRegisterEntity>(
      "(is_delete IS NULL OR is_delete = ?) AND (status = ? OR status = ?)",
      {int64_t{0}, "finish", "initializing"});
  if (!rows) {
    log::Error("Query space failed", rows.error());
    return sum;
  }
  for (const auto& row : *rows) {
    auto space = core::Decimal::Parse(row.space);
    if (!space) {
      log::Error("Convert space failed: ", space.error());
      continue;
    }
    sum = sum + *space;
  }
  return sum;
}

}  // namespace

Result<bool> ValidateQuota(db::Db& db, const proto::ZConfig& zconfig, int64_t quota_gb) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest || crest->data_disk_size.empty()) return true;
  auto disk = core::Decimal::Parse(crest->data_disk_size);
  if (!disk) {
    log::Error("Failed to convert crest.DataDiskSize to float");
    return Fail(ErrorKind::kInvalidArgument, "failed to convert crest.DataDiskSize to float");
  }
  // With a disk of 1000, a limit of "50GB" and pools of 200, 1000 - 50 - 3 - 200 leaves 747: a
  // quota of 747 passes, 748 does not.
  const core::Decimal available = *disk -
                                  core::Decimal(ReservedIpfsGb(zconfig.mpdserjson().storagemax())) -
                                  core::Decimal(kReservedGb) - PoolSpaceGb(db);
  log::Infof("crestDataDiskSize is %s", available.String());
  return core::Decimal(quota_gb) <= available;
}

}  // namespace keelbox::apps
