/*
 * Takes waiting shares and stakes through their join, one after another, in a single pass. JoinMp
 * builds a JoinRun, whose Run loads the device record and stake state once and then calls Join for
 * each share with a task to pick up. Join resizes the owner's bucket, updates the storage daemon
 * and only then registers with the pool, using ResultingSpace for a stake's target size and
 * PoolRegisterBody for the request. The first failure goes through Failed and ends the pass.
 */
#include "mining/join_mp.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "appliance/service_ops.h"
#include "core/decimal.h"
#include "core/log.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "device/identity.h"
#include "mining/committed_space.h"
#include "mining/pool_client.h"
#include "mining/stake_change.h"
#include "mining/stake_sync.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

// The space of the other active shares in GB (exact; unparsable values are skipped).
core::Decimal OtherActiveSpace(db::Db& db, int64_t id) {
  // The share's own row is left out because its size goes to GetTesselSpace separately. A share
  // without a status matches both Run's query and the active filter, so without the id test it
  // would count twice.
  auto rows = db.Model<db::MinerRegisterEntity>()
                  .Where(kActiveShareWhere, {kNotDeleted, std::string(kShareFinish)})
                  .Where("id != ?", {id})
                  .Select({"space"})
                  .Find();
  core::Decimal sum;
  if (!rows) {
    log::Error(kMsgQueryMinerNumberFailed, rows.error());
    return sum;
  }
  for (const auto& row : *rows) {
    if (auto d = core::Decimal::Parse(row.space)) sum += *d;
  }
  return sum;
}

// One pass of the job. It holds the records that all joins of the pass use, so they are read once
// and not per share.
class JoinRun {
 public:
  explicit JoinRun(const MiningDeps& deps) : deps_(deps), db_(deps.conf.db) {}

  void Run() {
    auto shares = db_.Model<db::MinerRegisterEntity>()
                      .Where(kNotRemovedWhere, {kNotDeleted})
                      .Where("status = ? OR status IS NULL", {std::string(kShareInitializing)})
                      .Find();
    if (!shares || shares->empty()) return;
    // Read before the loop changes a status, so that Failed sees the stake as it stood when the
    // pass began.
    finished_stake_ = CheckStakeMiner(db_);
    if (auto crest = db_.Last<db::CrestEntity>()) crest_ = std::move(*crest);
    for (const auto& share : *shares) {
      auto task = db::PickUpTask(
          db_, {db::kTaskObjMinerPool, db::kTaskTypeDeploy, share.id},
          [](const Error& e) { log::Errorf("Update TaskProcess failed is :%s", e); });
      if (!task) continue;
      // Shares after a failed one keep their status, and their tasks are not picked up in this
      // pass.
      if (!Join(share, task->id)) return;
    }
  }

 private:
  // False ends the run.
  bool Join(const db::MinerRegisterEntity& share, int64_t task_id) {
    db::StorageAccessInfoEntity bucket;
    if (auto row = db_.First<db::StorageAccessInfoEntity>("bucket = ?", {share.bucket})) {
      bucket = std::move(*row);
    }
    // The row of a changing stake still holds the old size here, so everything below must use this
    // value and not share.space.
    const std::string space = share.is_stake ? ResultingSpace(share) : share.space;
    const core::Decimal lent = OtherActiveSpace(db_, share.id);
    const device::DeviceDeps device{deps_.conf.box, db_, deps_.conf.box.zconfig};
    auto default_space = device::GetTesselSpace(device, space, WholeGb(lent));
    if (!default_space) {
      log::Errorf("get tessel space failed: %s", default_space.error());
      // A size that cannot be worked out does not stop the join: -1 skips the resize but is still
      // handed to UpdateMinerConf.
      default_space = -1;
    }
    if (*default_space >= 0) {
      auto resized = deps_.daemon.ResizeRpc(*default_space, kOwnerBucket);
      log::Infof("resize rpc error is %s", resized ? std::string() : resized.error().message);
      // Leaving here keeps the daemon file untouched and the pool uninformed.
      if (!resized) return Failed(share, task_id, resized.error());
    }
    // Neither the rewrite nor the restart is checked, so only the resize above and the
    // registration below can fail a join.
    const proto::MpdSerJson& mpd = deps_.conf.box.zconfig.mpdserjson();
    daemon_conf::UpdateMinerConf(deps_.conf, space, *default_space, mpd.storagemax(),
                                 share.is_stake ? std::string_view(mpd.default_miner_path2())
                                                : std::string_view(share.bucket));
    (void)appliance::RestartMpd(deps_.conf.box);  // logged; the sizes stay in the file

    auto registered = RegisterMiner(deps_, share.miner_pool_addr, share.miner_pool_name,
                                    PoolRegisterBody(deps_, share, space, crest_, bucket));
    if (!registered) return Failed(share, task_id, registered.error());

    // The registration has succeeded by now, so a row update that fails below is at most logged
    // and the task still ends as done.
    if (share.is_stake) {
      (void)CrestMinerStakeSyncFun(deps_, crest_.device_id, kShareFinish, share.memo);
      if (auto st = UpdateMinerRegisterByID(db_, share.id, kShareFinish); !st) {
        log::Errorf("update miner register failed,err is %s", st.error());
      }
      (void)UpdateStakeStatus(db_, kShareFinish);
    } else {
      SetShareStatus(share.id, kShareFinish);
    }
    (void)db::FinishTask(db_, task_id, true);
    return true;
  }

  // Closes the task as failed and returns false, so that Join can pass the result straight on to
  // Run. A resize or daemon file change made earlier in the join stays in place.
  bool Failed(const db::MinerRegisterEntity& share, int64_t task_id, const Error& error) {
    log::Error("miner register creation failed, err is ", error);
    (void)UpdateStakeStatus(db_, kShareFailed);
    SetShareStatus(share.id, finished_stake_ ? kShareFinish : kShareFailed);
    (void)db::FinishTask(db_, task_id, false);
    if (share.is_stake) {
      (void)CrestMinerStakeSyncFun(deps_, crest_.device_id, kShareFailed, share.memo);
    }
    return false;
  }

  void SetShareStatus(int64_t id, std::string_view status) {
    if (auto r = db_.UpdateColumns<db::MinerRegisterEntity>({{"status", std::string(status)}},
                                                            "id = ?", {id});
        !r) {
      log::Errorf("Update miner failed:%s", r.error());
    }
  }

  // Only a reference: the MiningDeps must outlive the run.
  const MiningDeps& deps_;
  db::Db& db_;
  // Makes Failed put the share back to "finish" instead of "failed".
  bool finished_stake_ = false;
  // The latest device record; it keeps its default values when the table has none.
  db::CrestEntity crest_;
};

}  // namespace

// "sub" carries the new size itself, not a difference: space "100" with "60" gives "60". Any other
// change is added, so "100" with "50" gives "150". If either number does not parse, the current
// space stands.
std::string ResultingSpace(const db::MinerRegisterEntity& share) {
  if (share.new_stake_space.empty()) return share.space;
  if (share.space_modify == kModifySub) return share.new_stake_space;
  auto now = core::Decimal::Parse(share.space);
  auto more = core::Decimal::Parse(share.new_stake_space);
  if (!now || !more) return share.space;
  return (*now + *more).String();
}

std::string PoolRegisterBody(const MiningDeps& deps, const db::MinerRegisterEntity& share,
                             std::string_view space, const db::CrestEntity& crest,
                             const db::StorageAccessInfoEntity& bucket) {
  // The fallback joins the two parts with nothing between them, so the configured storage server
  // address has to bring its own separator.
  const std::string rpc =
      crest.rpc.empty()
          ? crest.ipaddress + deps.conf.box.zconfig.connstorage().storageserveraddress()
          : crest.rpc;
  // ordered_json sends the keys in the order written here; the plain json type would sort them.
  const nlohmann::ordered_json body = {
      {"ipaddress", crest.ipaddress},
      {"space", space},
      {"miner_type", crest.device_type},
      {"vrel_account", share.vrel_account},
      {"is_pin", share.is_pin},
      {"pin_size", share.pin_size},
      {"expire_on_week", share.expire_on_week},
      {"stake_asset", share.stake_asset},
      {"peer_id", crest.peer_id},
      {"rpc", rpc},
      {"token_key", bucket.token_key},
      {"tessel_id", bucket.tessel_id},
      {"weight", 0},
      {"access_key", bucket.access_key},
      {"secret_key", bucket.secret_key},
      {"bucket", bucket.bucket},
      {"address", "http://" + crest.ipaddress + ":9000"},
      {"miner_pool_addr", ""},
      {"device_id", crest.device_id},
      {"is_stake", share.is_stake},
      {"stake_memo", ""},
  };
  // With the default handler, dump throws on text that is not valid UTF-8. Here such bytes from a
  // database field are replaced and the request still goes out.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JoinMp(const MiningDeps& deps) { JoinRun(deps).Run(); }

}  // namespace keelbox::mining
