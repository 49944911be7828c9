/*
 * Decides whether a share or stake request may be admitted and which bucket it gets.
 * CheckMinerRegister tests the request, the services, pending joins and the pool address, and
 * returns the first refusal as text; CheckMinerRegisterSpace then weighs the requested space
 * against what active shares have taken and what the disk offers. Both judge by rows of the share
 * table, so a caller must keep other registrations out from the first check until the new row is
 * written. GetDeviceType is a separate question to the device cloud, which stakes need.
 */
#include "mining/register_checks.h"

#include <vector>

#include "appliance/package_info.h"
#include "core/config.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "db/db.h"
#include "db/states.h"
#include "device/device_type.h"
#include "device/probes.h"
#include "mining/committed_space.h"
#include "mining/stake_version.h"
#include "outbound/device_cloud_client.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

constexpr int64_t kDefaultReserveGb = 100;
// Held back on crestio devices in addition to the IPFS reserve; a thin package drops the IPFS part
// but not this one.
constexpr int64_t kSystemReserveGb = 3;
constexpr std::string_view kThinPackage = "thin";

// Checks the fields that only a stake carries, then the number of finished stake requests. One
// finished record is still accepted and two refuse; a count that fails is logged and does not
// refuse.
std::string CheckStake(const MiningDeps& deps, const RegisterMinerRequest& req) {
  // Zero is the field's default, so it is answered as missing before the range check can claim it.
  if (req.rate == 0) return "rate is required";
  if (req.rate < 1 || req.rate > 5) return "rate must be an integer between 1 and 5";
  if (req.stake_asset == "0") return "stake asset must be greater than 0";
  auto finished =
      deps.conf.db.Count<db::StakeMinerEntity>("status = ?", {std::string(kShareFinish)});
  if (!finished) {
    log::Errorf("check stake limit failed: %s", finished.error());
  } else if (*finished > 1) {
    return core::Sprintf("exceeds staking limit, there are %d records in 'finish' status",
                         *finished);
  }
  return {};
}

// True when each service row is in a deployed state, and also when there are no rows or the query
// fails.
bool ServicesActive(db::Db& db) {
  auto services = db.Find<db::ServiceEntity>();
  if (!services) return true;
  for (const auto& s : *services) {
    if (!db::IsDeployed(s.svc_state)) return false;
  }
  return true;
}

// The minimum depends on the device type. A crestio device needs at least 200 and, for a plain
// share outside test mode, an id that the device cloud confirms; a failed lookup refuses just as a
// negative answer does.
std::string CheckSize(const MiningDeps& deps, const RegisterMinerRequest& req,
                      const db::CrestEntity& crest, int64_t space) {
  if (crest.device_type != device::kTypeCrestio) {
    if ((space >= 1 && space <= 9) || space < 0) {
      return "the size of the mining pool must be greater than 10G";
    }
    return {};
  }
  if (space < 200) return "the size of the mining pool must be greater than 200G";
  // A stake skips this lookup because RegisterMinerShare has its device typed through
  // GetDeviceType afterwards.
  if (core::IsTestMode(deps.conf.box.zconfig) || req.is_stake) return {};
  auto legal = outbound::CheckCrestIoUuid(deps.cloud, crest.device_id);
  if (!legal || !*legal) return "the device ID is illegal and cannot join mining pool";
  return {};
}

// The `space` of the active shares matching `where` (plus the active-share condition), summed
// exactly; unparsable values are logged and skipped.
Result<std::pair<int64_t, core::Decimal>> ActiveSpace(db::Db& db, bool stakes_only) {
  auto query = db.Model<db::MinerRegisterEntity>().Where(kActiveShareWhere,
                                                         {kNotDeleted, std::string(kShareFinish)});
  if (stakes_only) query.Where("is_stake = ?", {true});
  auto rows = query.Select({"space"}).Find();
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::Decimal sum;
  for (const auto& row : *rows) {
    auto d = core::Decimal::Parse(row.space);
    if (!d) {
      log::Error(kMsgConvertSpaceFailed, d.error());
      continue;
    }
    sum += *d;
  }
  // The count covers all rows found, including those whose space was skipped, so the limit on the
  // number of shares still sees them.
  return std::pair<int64_t, core::Decimal>(static_cast<int64_t>(rows->size()), sum);
}

}  // namespace

int64_t IpfsReserveGb(const MiningDeps& deps) {
  const std::string& max = deps.conf.box.zconfig.mpdserjson().storagemax();
  return core::text::ParseInt(core::text::TrimSuffix(max, "GB")).value_or(kDefaultReserveGb);
}

// Stops at the first refusal, so the order of the checks decides which message the owner sees. The
// cloud lookups for the device id and the pool address come after the service and pending-join
// checks, so a request refused by those never reaches them.
std::string CheckMinerRegister(const MiningDeps& deps, const RegisterMinerRequest& req,
                               const db::CrestEntity& crest) {
  db::Db& db = deps.conf.db;
  if (std::string refusal = CheckVersionEligibility(db); !refusal.empty()) return refusal;
  if (req.is_stake) {
    if (std::string refusal = CheckStake(deps, req); !refusal.empty()) return refusal;
  }
  if (!ServicesActive(db)) {
    return "the service is not activated and the mining pool cannot be registered";
  }
  auto joining = db.Model<db::MinerRegisterEntity>()
                     .Where(kNotRemovedWhere, {kNotDeleted})
                     .Where("status = ?", {std::string(kShareInitializing)})
                     .Count();
  // One join at a time: a single row still initializing refuses the request, and that includes a
  // stake which ModifyMiner has sent back to this status. A failed count is logged and the request
  // goes on.
  if (!joining) {
    log::Error("Query init miner number failed", joining.error());
  } else if (*joining > 0) {
    return "there is a task joining the mining pool";
  }
  auto space = ParseDecimalInt(req.space);
  if (!space) return "invalid 'space' parameter";
  if (std::string refusal = CheckSize(deps, req, crest, *space); !refusal.empty()) return refusal;

  std::string address;
  if (!req.miner_pool_name.empty()) {
    auto resolved = outbound::GetMinerAddress(deps.cloud, req.miner_pool_name);
    if (!resolved) return resolved.error().message;
    address = std::move(*resolved);
  }
  // A request without a pool name ends here too, since the address is filled only by the lookup;
  // `miner_pool_addr` of the request is not consulted. The resolved address serves this test alone
  // and is not handed on.
  if (address.empty()) return "the mining pool address does not exist";
  if (req.is_pin) {
    const auto pin = ParseDecimalInt(req.pin_size);
    if (!pin || (*pin != 5 && *pin != 10 && *pin != 15)) return "invalid 'PinSize' parameter";
  }
  return {};
}

Result<std::string> CheckMinerRegisterSpace(const MiningDeps& deps, const RegisterMinerRequest& req,
                                            const db::CrestEntity& crest) {
  db::Db& db = deps.conf.db;
  auto refuse = [](std::string message) {
    return Fail(ErrorKind::kInvalidArgument, std::move(message));
  };
  std::string bucket(kShareBucket1);
  core::Decimal share_sum;
  // The number of active shares picks the bucket: none leaves the first, one moves on to the
  // second, and two or more refuse.
  if (!req.is_stake) {
    auto shares = ActiveSpace(db, false);
    if (!shares) {
      log::Error(kMsgQueryMinerNumberFailed, shares.error());
    } else {
      if (shares->first > 1) return refuse("join the mining pool up to 2 times");
      if (shares->first == 1) bucket = kShareBucket2;
      share_sum = shares->second;
    }
  }
  // Needed for both kinds of request: a stake is measured against the sum of the active stakes,
  // while a plain share is refused as soon as one active stake exists.
  auto stakes = ActiveSpace(db, true);
  if (!stakes) {
    return refuse(core::Sprintf("failed to query miner records and calculate total space, err: %s",
                                stakes.error()));
  }
  if (!req.is_stake && stakes->first > 0)
    return refuse("unable to stake: existing staked records found");

  const bool thin = appliance::GetPackageType(db) == kThinPackage;
  const int64_t reserve = thin ? 0 : IpfsReserveGb(deps);
  const bool crestio = crest.device_type == device::kTypeCrestio;
  const core::Decimal taken = req.is_stake ? stakes->second : share_sum;
  // CheckMinerRegister has already refused text that does not parse, so the fallback to 0 is not
  // reached when the two run in order.
  const int64_t requested = ParseDecimalInt(req.space).value_or(0);

  // The recorded disk size takes precedence, and the system is probed only when none is recorded.
  // On a crestio device with 1000 recorded and a reserve of 100, 1000 - 103 leaves 897; with 500
  // already taken, a request of up to 397 fits.
  if (!crest.data_disk_size.empty()) {
    auto disk = core::Decimal::Parse(crest.data_disk_size);
    if (!disk) return refuse("failed to convert crest.DataDiskSize to float");
    if (crestio) *disk -= core::Decimal(reserve + kSystemReserveGb);
    if (taken + requested <= *disk) return bucket;
  } else {
    const std::string avail =
        device::GetSystemAvailDevice(deps.conf.box.runner, deps.conf.box.paths);
    // The probe's answer is read as whole gigabytes with a trailing "G", so "250G" gives 250; text
    // that does not parse refuses the request rather than counting as no space.
    auto gb = core::text::ParseInt(core::text::TrimSuffix(avail, "G"));
    if (!gb) return refuse("failed to parse system available space");
    core::Decimal free(*gb);
    if (crestio) free -= core::Decimal(reserve + kSystemReserveGb);
    if (free >= taken.Truncate() + requested) return bucket;
  }
  return refuse("insufficient system available space");
}

// Test mode answers before the cloud is asked. The error kind separates a lookup that failed
// (unavailable) from a type that is not allowed (invalid argument); the type itself goes to the
// log, not into the message.
Result<std::string> GetDeviceType(const MiningDeps& deps, std::string_view device_id) {
  if (core::IsTestMode(deps.conf.box.zconfig)) return std::string(kDeviceTypeStake);
  auto type = outbound::CheckCrestIoUuidType(deps.cloud, device_id);
  if (!type) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("error checking UUID type: %s", type.error()));
  }
  if (type->uuid_type != kDeviceTypeStake && type->uuid_type != kDeviceTypeRent) {
    log::Errorf("device type %s is not allowed for staking", type->uuid_type);
    return Fail(ErrorKind::kInvalidArgument,
                "UUID is illegal or unauthorized, please contact support");
  }
  return type->uuid_type;
}

}  // namespace keelbox::mining
