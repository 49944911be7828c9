/*
 * Takes back the space of shares whose term has passed. PurgeExpiredShares reads the active shares
 * once and, for each expired one, empties and shrinks its bucket, resizes the owner's bucket,
 * writes the daemon's configuration and marks the row. The row is marked only after the purge and
 * the space calculation have succeeded, so a share that fails at either stays finished and comes
 * up again on the next pass.
 */
#include "mining/share_expiry.h"

#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "appliance/service_ops.h"
#include "core/log.h"
#include "core/time_text.h"
#include "db/db.h"
#include "db/states.h"
#include "device/identity.h"
#include "mining/committed_space.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

// A share's `space` as a real number; unparsable values are logged and count as nothing.
double SpaceAsReal(const std::string& space) {
  double value = 0;
  const auto [end, ec] = std::from_chars(space.data(), space.data() + space.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // must be compared too: "12GB" yields 12 but is rejected here.
  if (space.empty() || ec != std::errc() || end != space.data() + space.size()) {
    log::Errorf("%s%s", kMsgConvertSpaceFailed,
                core::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", space));
    return 0;
  }
  return value;
}

// Every share of a stake ends with it.
void ExpireStakes(db::Db& db) {
  db::StakeMinerEntity change;
  change.status = kShareExpire;
  // Stake requests are matched by status alone, so those still initializing are ended as well as
  // the finished ones.
  if (auto r = db.Updates(change, "status != ?", {std::string(kShareExpire)}); !r) {
    log::Errorf("failed to update status to expire: %w", r.error());
    return;
  }
  log::Info("All stake miner records updated to 'Expire' status.");
}

}  // namespace

bool IsExpired(int64_t expire_on_week, core::Clock::SystemTime now,
               core::Clock::SystemTime created_at) {
  // The comparison is strict: with a term of 1 week, a share is still valid exactly 7 days after
  // its creation and expires at the next clock tick.
  return now > created_at + std::chrono::weeks(expire_on_week);
}

void PurgeExpiredShares(const ShareExpiryDeps& deps) {
  db::Db& db = deps.conf.db;
  const appliance::BoxContext& box = deps.conf.box;
  const std::vector<db::Value> active = {kNotDeleted, kShareFinish};
  auto shares = db.Find<db::MinerRegisterEntity>(kActiveShareWhere, active);
  if (!shares) {
    log::Errorf("%s%s", kMsgQueryMinerNumberFailed, shares.error());
    return;
  }

  bool handed_back = false;
  for (const auto& share : *shares) {
    // The space held by the rest of the active shares: with shares of 200, 300 and 100, the turn
    // of the first gives 400. Shares are told apart by id, so another share of equal size still
    // counts.
    double other_space = 0;
    for (const auto& other : *shares) {
      if (other.id != share.id) other_space += SpaceAsReal(other.space);
    }
    log::Infof("miner other totalSpace is %f", other_space);

    const core::Clock::SystemTime now = box.clock.Now();
    log::Infof("expireOnWeek is %d,now is %s,createdAt is %s", share.expire_on_week,
               core::LocalTimeTextWithZone(now), core::LocalTimeTextWithZone(share.created_at));
    log::Infof(
        "expireTime is %s",
        core::LocalTimeTextWithZone(share.created_at + std::chrono::weeks(share.expire_on_week)));
    if (!IsExpired(share.expire_on_week, now, share.created_at)) continue;

    log::Infof("miner %d is Expire,expire bucket is %s", share.id, share.bucket);
    // Emptying comes before shrinking and before the owner's bucket is resized, so space is not
    // given away while the bucket may still hold pool data.
    if (auto purged = deps.daemon.PurgeBucket(share.bucket); !purged) {
      log::Errorf("delete bucket data err is %s", purged.error());
      continue;
    }
    (void)deps.daemon.ResizeRpc(0, share.bucket);

    const device::DeviceDeps device{box, db, box.zconfig};
    auto default_space = device::GetTesselSpace(device, "0", other_space);
    if (!default_space) {
      log::Errorf("get tessel space failed: %s", default_space.error());
      continue;
    }
    log::Infof("defaultSpace is %d", *default_space);
    // The outcome of the live resize is dropped, because UpdateMinerConf records the same figure
    // and the daemon takes it up at the restart.
    if (*default_space >= 0) (void)deps.daemon.ResizeRpc(*default_space, db::kOwnerBucket);
    daemon_conf::UpdateMinerConf(deps.conf, "0", *default_space,
                                 box.zconfig.mpdserjson().storagemax(), share.bucket);

    db::MinerRegisterEntity change;
    change.status = kShareExpire;
    // A failure here is only logged: the bucket has already been emptied, so the restart is still
    // due, and the row stays finished and is processed again on the next pass.
    if (auto r = db.Updates(change, "id=?", {share.id}); !r) {
      log::Errorf("update miner status to expire failed: %s", r.error());
    }
    if (share.is_stake) ExpireStakes(db);
    handed_back = true;
  }
  // The daemon reads its new sizes on restart; nothing changed when every purge failed.
  if (handed_back) (void)appliance::RestartMpd(box);  // logged; the sizes stay in the file
}

}  // namespace keelbox::mining
