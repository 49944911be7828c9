#include "storage/reset_storage.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "addons/cyfs_ops.h"
#include "core/log.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "device/identity.h"
#include "storage/installer.h"

namespace keelbox::storage {

namespace {

using namespace std::chrono_literals;

using db::kStatePendingInit;
using db::kStateResetting;
constexpr std::string_view kRunStateStop = "stop";
constexpr std::string_view kAiLiteApp = "zorvi_ai_lite";
constexpr auto kCyfsSettle = 2s;

// The failed end of a reset: the task "finish"/"failed", the row "reset_failed".
void FailReset(db::Db& db, int64_t task_id, int64_t row_id) {
  if (auto st = db::FinishTask(db, task_id, /*success=*/false); !st) {
    log::Infof("reset TaskProcess failed:%s", st.error());
  }
  db::ServiceEntity change;
  change.svc_state = "reset_failed";
  if (auto r = db.Updates(change, "id=?", {row_id}); !r) {
    log::Infof("Update ServiceEntity failed:%s", r.error());
  }
}

// Removes the parts of the row that are "resetting": IPFS, CBS, CYFS (set up afresh after a
// wait), then the stack. False when the stack's removal failed; the others are not checked.
bool UninstallParts(const ResetDeps& deps, const db::ServiceEntity& row) {
  if (row.ipfs_state == kStateResetting) {
    log::Info("Start to reset ipfs...");
    addons::UninstallIpfs(deps.box);
  }
  if (row.cbs_state == kStateResetting) {
    log::Info("Start to reset cbs...");
    addons::UninstallCbs(deps.box);
  }
  if (row.cyfs_state == kStateResetting) {
    log::Info("Start to reset cyfs...");
    addons::UninstallCyfs(deps.box);
    deps.box.clock.Sleep(kCyfsSettle);
    addons::InitCyfs(deps.box);
  }
  if (row.svc_state == kStateResetting) {
    log::Info("Start to reset svc...");
    if (!UninstallSvc(deps.box, row.retain_data)) return false;
  }
  return true;
}

// Takes every share lent to a pool back and marks its registration deleted. False at the first
// share that is not given back (or not marked).
bool TakeSharesBack(const ResetDeps& deps, const std::string& device_id) {
  db::Db& db = deps.db;
  auto miners = db.Find<db::MinerRegisterEntity>("is_delete=? and status=?", {0, "finish"});
  if (!miners) {
    // Shares that cannot be listed cannot be taken back: the reset does not claim they were.
    log::Errorf("read mining registrations failed: %s", miners.error());
    return false;
  }
  for (const auto& miner : *miners) {
    Status left =
        deps.hooks.delete_miner
            ? deps.hooks.delete_miner(miner.miner_pool_addr, device_id, miner.miner_pool_name)
            : Fail(ErrorKind::kUnavailable, "no mining-pool removal");
    if (!left) return false;
    db::MinerRegisterEntity change;
    change.is_delete = 1;
    if (auto r = db.Updates(change, "id=?", {miner.id}); !r) {
      log::Info("Failed to delete miner", r.error());
      return false;
    }
    log::Info("unbind tessel delete miner successful");
  }
  return true;
}

// The row back to "pending_init" with every optional part, and the AI app with it.
void MarkReset(db::Db& db, int64_t row_id) {
  if (auto r = db.UpdateColumns<db::ServiceEntity>({{"cbs_state", kStatePendingInit},
                                                    {"ipfs_state", kStatePendingInit},
                                                    {"cyfs_state", kStatePendingInit},
                                                    {"ipfs_service_state", kRunStateStop},
                                                    {"cyfs_service_state", kRunStateStop},
                                                    {"device_id_real", ""},
                                                    {"cbs_token", ""},
                                                    {"svc_state", kStatePendingInit}},
                                                   "id=?", {row_id});
      !r) {
    log::Infof("Update ServiceEntity failed:%s", r.error());
  }
  db::AppEntity ai_lite;
  ai_lite.state = kStatePendingInit;
  if (auto r = db.Updates(ai_lite, "name=?", {kAiLiteApp}); !r) {
    log::Infof("Update ZorviAiLite failed:%s", r.error());
  }
}

// Every app row reported to the cloud with the device's order id (read from the device and
// stored when the record has none).
void ReportApps(const ResetDeps& deps, const db::CrestEntity& crest) {
  db::Db& db = deps.db;
  const std::string order_id = device::DeviceOrderId(db, deps.box.zconfig, deps.box.paths, crest);
  auto apps = db.Find<db::AppEntity>();
  if (!apps) log::Errorf("read apps failed: %s", apps.error());
  if (!apps || !deps.hooks.sync_app_soft_data) return;
  for (const auto& app : *apps) {
    deps.hooks.sync_app_soft_data(app.name, app.version, app.state, order_id);
  }
}

}  // namespace

void ResetStorage::Run() {
  db::Db& db = deps_.db;
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) {
    log::Errorf("read service rows failed: %s", rows.error());
    return;
  }
  for (const db::ServiceEntity& row : *rows) {
    auto task = db::LastTask(db, {db::kTaskObjAllStorage, db::kTaskTypeReset});
    if (task) log::Infof("get task id is %s", std::to_string(task->id));
    if (!task || !db::TakeUpTask(db, *task, [](const Error& e) {
          log::Error("Update TaskProcess failed is :", e);
        })) {
      continue;
    }

    db::CrestEntity crest;  // the last device record
    if (auto devices = db.Find<db::CrestEntity>(); devices && !devices->empty()) {
      crest = std::move(devices->back());
    } else if (!devices) {
      log::Errorf("read device record failed: %s", devices.error());
    }
    if (!UninstallParts(deps_, row) || !TakeSharesBack(deps_, crest.device_id)) {
      FailReset(db, task->id, row.id);
      return;
    }
    if (auto st = db::FinishTask(db, task->id, /*success=*/true); !st) {
      log::Infof("Update cbs TaskEntity failed:%s", st.error());
    }
    MarkReset(db, row.id);
    ReportApps(deps_, crest);
  }
}

}  // namespace keelbox::storage
