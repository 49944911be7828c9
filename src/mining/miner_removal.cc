/*
 * Handles giving a share back in two stages, a quick request and a later job. RequestMinerRemoval
 * checks the share under the share lock and leaves a task plus the status "deleting".
 * DeleteMinerTask later frees the storage through DeleteMinerMpd, then tells the pool, then for a
 * stake the platform, each step only if the one before it succeeded. EndRemoval writes the joint
 * outcome to the task and the share.
 */
#include "mining/miner_removal.h"

#include <vector>

#include "appliance/service_ops.h"
#include "core/decimal.h"
#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "device/identity.h"
#include "mining/committed_space.h"
#include "mining/pool_client.h"
#include "mining/share_records.h"
#include "outbound/platform_client.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

Error Refusal(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

// Besides "finish" it admits "delete_failed", so that a removal that failed can be requested
// again. An unknown id or a share already removed also counts 0 and gets the same refusal.
Status CheckJoinMinerStatus(db::Db& db, int64_t id) {
  auto n = db.Count<db::MinerRegisterEntity>(
      "id = ? AND (is_delete IS NULL OR is_delete = ?) AND status IN (?, ?)",
      {id, kNotDeleted, std::string(kShareFinish), std::string(kShareDeleteFailed)});
  if (!n) {
    log::Error("Miner deletion not allowed: ", n.error());
    return std::unexpected(std::move(n.error()));
  }
  if (*n == 0) {
    log::Errorf("Miner with ID %d is not in 'finish' status and cannot be deleted", id);
    return std::unexpected(Refusal("miner cannot be deleted because it is not in 'finish' status"));
  }
  return {};
}

// Only a success sets is_delete to 1. After a failure the 0 keeps the share visible to the queries
// here, which a new request depends on.
void EndRemoval(db::Db& db, int64_t task_id, int64_t share_id, bool success) {
  (void)db::FinishTask(db, task_id, success);
  auto r = db.UpdateColumns<db::MinerRegisterEntity>(
      {{"status", std::string(success ? kShareDeleteFinish : kShareDeleteFailed)},
       {"is_delete", int64_t{success ? 1 : 0}}},
      "id = ?", {share_id});
  if (!r) log::Errorf("Update miner failed:%s", r.error());
}

}  // namespace

Result<std::string> RequestMinerRemoval(const MiningDeps& deps, int64_t id) {
  // Held until the return, so a stake's request to the platform also runs under it and a
  // registration waits that long.
  std::lock_guard lock(deps.share_lock);
  db::Db& db = deps.conf.db;
  if (auto st = CheckJoinMinerStatus(db, id); !st) return std::unexpected(std::move(st.error()));
  // Counts over all shares, not just this id: the join and removal jobs both resize the owner's
  // bucket, so one share in progress holds back the removal of any other.
  auto busy = db.Model<db::MinerRegisterEntity>()
                  .Where(kNotRemovedWhere, {kNotDeleted})
                  .Where("status = ? OR status = ?",
                         {std::string(kShareDeleting), std::string(kShareInitializing)})
                  .Count();
  if (!busy) {
    log::Error("Query deleting miner number failed: ", busy.error());
  } else if (*busy > 0) {
    return std::unexpected(
        Refusal("There is a mining pool that is being deleted or initializing cannot be deleted."));
  }
  auto share = GetMinerByID(db, id);
  if (!share) return std::unexpected(std::move(share.error()));

  if (share->is_stake) {
    std::string device_id;
    if (auto crest = db.First<db::CrestEntity>()) device_id = crest->device_id;
    auto data = outbound::GetSpaceData(deps.cloud, device_id);
    if (!data) {
      log::Errorf("failed to get space data: %s", data.error());
      return std::unexpected(std::move(data.error()));
    }
    // A stake can leave only while the platform is cancelling it.
    if (data->status != kCancelRunning) {
      return std::unexpected(Refusal("The stake pool cannot be unbound"));
    }
    // Space left at the platform means a reduction, not a removal: "40" is recorded as a "sub"
    // change, which ResultingSpace reads as the new size, and no delete task is made. An empty
    // text or "0" goes on to the full removal.
    if (!data->space.empty() && data->space != "0") {
      RegisterMinerRequest change;
      change.space = data->space;
      change.stake_asset = data->stake_asset;
      if (auto st = ModifyMiner(db, id, kModifySub, change); !st) {
        log::Errorf("record the stake reduction failed: %s", st.error());
      }
      return std::string(kMsgRemovalQueued);
    }
  }

  // The task comes before the status. The other way round, a failed creation would leave the share
  // in "deleting" with no task to end it, and the count above would then refuse further removals.
  if (auto task = db::CreateTask(db, db::kTaskObjMinerPool, db::kTaskTypeDelete, id); !task) {
    log::Error("delete miner pool task creation failed", task.error());
    return std::unexpected(Refusal("delete miner pool task creation failed"));
  }
  auto moved = db.UpdateColumns<db::MinerRegisterEntity>(
      {{"status", std::string(kShareDeleting)}}, "is_delete = ? and id = ?", {kNotDeleted, id});
  if (!moved) log::Errorf("Update miner failed:%s", moved.error());
  return std::string(kMsgRemovalQueued);
}

core::Decimal GetTotalSpace(db::Db& db, std::string_view version) {
  auto query = db.Model<db::MinerRegisterEntity>().Where(kActiveShareWhere,
                                                         {kNotDeleted, std::string(kShareFinish)});
  if (!version.empty()) query.Where("version = ?", {std::string(version)});
  auto rows = query.Select({"space"}).Find();
  core::Decimal sum;
  if (!rows) {
    log::Error("Query total space failed: ", rows.error());
    return sum;
  }
  // Fractions such as "1.5" count here, whereas CommittedSpaceGb takes integers only and skips
  // them. Texts that do not parse are left out without a log line.
  for (const auto& row : *rows) {
    if (auto d = core::Decimal::Parse(row.space)) sum += *d;
  }
  return sum;
}

Status DeleteMinerMpd(const MiningDeps& deps, std::string_view bucket,
                      const core::Decimal& total_space) {
  // The order matters: the owner's bucket grows only after the share's bucket is emptied and set
  // to 0, so the same disk space is not given out twice. A failed purge or resize returns at once
  // and leaves the later steps undone.
  if (auto purged = deps.daemon.PurgeBucket(bucket); !purged) {
    log::Errorf("delete bucket data err is %s", purged.error());
    return std::unexpected(std::move(purged.error()));
  }
  if (auto st = deps.daemon.ResizeRpc(0, bucket); !st) {
    log::Errorf("resize rpc err is %s", st.error());
    return st;
  }
  const device::DeviceDeps device{deps.conf.box, deps.conf.db, deps.conf.box.zconfig};
  // "0" stands for the leaving share's own size; total_space is what the remaining shares still
  // hold.
  auto default_space = device::GetTesselSpace(device, "0", WholeGb(total_space));
  if (!default_space) {
    log::Errorf("get tessel space failed: %s", default_space.error());
    // An unknown size does not fail the removal: -1 skips the resize below but still reaches
    // UpdateMinerConf.
    default_space = -1;
  }
  log::Infof("defaultSpace is %d", *default_space);
  if (*default_space >= 0) {
    if (auto st = deps.daemon.ResizeRpc(*default_space, kOwnerBucket); !st) {
      log::Errorf("resize rpc err is %s", st.error());
      return st;
    }
  }
  (void)daemon_conf::UpdateMinerConf(deps.conf, "0", *default_space,
                                     deps.conf.box.zconfig.mpdserjson().storagemax(), bucket);
  (void)appliance::RestartMpd(deps.conf.box);  // logged; the sizes stay in the file
  return {};
}

void DeleteMinerTask(const MiningDeps& deps) {
  db::Db& db = deps.conf.db;
  auto task = db::PickUpTask(db, {db::kTaskObjMinerPool, db::kTaskTypeDelete}, [](const Error& e) {
    log::Error("Update TaskProcess failed is :", e);
  });
  if (!task) return;
  std::string device_id;
  if (auto crest = db.Last<db::CrestEntity>()) device_id = crest->device_id;
  auto share = db.First<db::MinerRegisterEntity>("is_delete=? and id=?",
                                                 {kNotDeleted, task->associated_task_id});
  if (!share) return;

  bool ok = true;
  // A share in "deleting" no longer matches the active filter, so the total covers only the
  // others. With shares of 100 and 50 GB and the first one leaving, 50 GB stays reserved.
  if (auto st = DeleteMinerMpd(deps, share->bucket, GetTotalSpace(db, {})); !st) {
    log::Errorf("Delete miner mpd oper failed is %s", st.error());
    ok = false;
  }
  if (ok) {
    auto left = DeleteMiner(deps, share->miner_pool_addr, device_id, share->miner_pool_name);
    // "Not found" counts as done. If an earlier attempt got past the pool but failed at the
    // platform, a repeated removal would otherwise stop here each time.
    if (!left && left.error().message != kMsgPoolMinerNotFound) {
      log::Errorf("delete miner failed is %s", left.error());
      ok = false;
    }
  }
  // The platform is told last, once the storage is freed and the pool step has passed.
  if (ok && share->is_stake) {
    if (auto cancelled = outbound::CancelCrestMinerStakeSync(deps.cloud, device_id); !cancelled) {
      ok = false;
    }
  }
  EndRemoval(db, task->id, share->id, ok);
  if (ok) log::Info("delete miner successful");
}

}  // namespace keelbox::mining
