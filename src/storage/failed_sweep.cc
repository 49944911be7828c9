#include "storage/failed_sweep.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appliance/service_ops.h"
#include "core/log.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "device/wifi_service.h"

namespace keelbox::storage {
namespace {

using namespace std::chrono_literals;

constexpr auto kScriptStopWait = 5s;
constexpr const char* kTimedOut = "The service deployment timed out and was marked as failed.";

// A join or Wi-Fi change whose work stopped with the daemon (or has hung for longer than the
// window).
constexpr const char* kJoinCutOff =
    "The mining pool join of share %d did not finish and was marked as failed.";
constexpr const char* kWifiCutOff = "The Wi-Fi change did not finish and was marked as failed.";
constexpr const char* kRemovalCutOff =
    "The removal of share %d from its mining pool did not finish and was marked as failed.";
constexpr const char* kAppOperationCutOff =
    "The %s of app %s did not finish and was marked as failed.";

// Words of the share and stake records.
constexpr std::string_view kJoining = "initializing";
constexpr std::string_view kJoinFinish = "finish";
constexpr std::string_view kJoinFailed = "failed";
constexpr std::string_view kRemoving = "deleting";
constexpr std::string_view kRemovalFailed = "delete_failed";

// The app that its own container starts and stops: its operation task stays taken for good.
constexpr std::string_view kSelfOperatedApp = "zorvi_ai_lite";

// The scripts the sweep stops.
constexpr std::string_view kInstallScript = "keelbox_install_vault.sh";
constexpr std::string_view kResetScriptName = "reset.sh";

// A time for the log: "2025-01-31 08:05:09.123456 +0100 CET".
std::string LogTime(db::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32], zone[32];
  const size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  const size_t z = std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          t - std::chrono::floor<std::chrono::seconds>(t))
                          .count();
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%06lld ", static_cast<long long>(micros));
  return std::string(date, n) + frac + std::string(zone, z);
}

// Sets the newest task of a kind to "finish", its result untouched.
void FinishLastTask(db::Db& db, const db::TaskKind& kind) {
  auto task = db::LastTask(db, kind);
  if (!task) {
    if (!task.error().Is(ErrorKind::kNotFound)) {
      log::Infof("Update TaskEntity failed:%s", task.error());
    }
    return;
  }
  if (auto st = db::SetTaskFinish(db, task->id); !st) {
    log::Infof("Update TaskEntity failed:%s", st.error());
  }
}

// A task a loop took up and that its record still waits on: the task is in "process", past the
// window and not this run's own.
bool CutOff(const db::TaskEntity& task, const SweepWindow& window) {
  return task.status == db::kTaskStatusProcess && window.TimedOut(task.updated_at) &&
         !window.ThisRunsOwn(task.updated_at);
}

const db::TaskKind kResetKind{db::kTaskObjAllStorage, db::kTaskTypeReset};

// Whether the newest reset task is still waiting for the reset loop.
bool ResetAwaitsItsLoop(db::Db& db) {
  auto task = db::LastTask(db, kResetKind);
  return task && task->status == db::kTaskStatusStarted;
}

// The shares not removed whose record says `status`, each with its newest pool task of
// `task_type` (associated with the share) when that task was cut off. A failed read is logged.
std::vector<std::pair<db::MinerRegisterEntity, db::TaskEntity>> CutOffShareWork(
    db::Db& db, std::string_view status, std::string_view task_type, const SweepWindow& window) {
  std::vector<std::pair<db::MinerRegisterEntity, db::TaskEntity>> out;
  auto shares = db.Model<db::MinerRegisterEntity>()
                    .Where("is_delete IS NULL OR is_delete = ?", {int64_t{0}})
                    .Where("status = ?", {std::string(status)})
                    .Find();
  if (!shares) {
    log::Errorf("read miner register rows failed: %s", shares.error());
    return out;
  }
  for (auto& share : *shares) {
    auto task = db::LastTask(db, {db::kTaskObjMinerPool, task_type, share.id});
    if (task && CutOff(*task, window)) out.emplace_back(std::move(share), std::move(*task));
  }
  return out;
}

}  // namespace

void UpdateSvcFailed(const SweepDeps& deps, const SweepWindow& window) {
  db::Db& db = deps.db;
  const int threshold_minutes = window.threshold_minutes;

  // This run's first deployment request: the newest "svc" "deploy" task was written since the
  // process started.
  bool own_deploy_request = false;
  if (window.process_start && threshold_minutes <= 0) {
    auto task = db::LastTask(db, {db::kTaskObjSvc, db::kTaskTypeDeploy});
    own_deploy_request = task && window.ThisRunsOwn(task->created_at);
  }

  auto stop_script = [&](std::string_view script) {
    // Failures of the listing or the kill are logged inside; only "not found" is left to log.
    auto st = appliance::KillProcessByScriptName(deps.runner, deps.clock, script);
    if (!st && st.error().Is(ErrorKind::kNotFound)) {
      log::Infof("KillProcessByScriptName err is %s", st.error());
    }
  };
  auto set_svc_state = [&](int64_t id, const char* state) {
    db::ServiceEntity change;
    change.svc_state = state;
    if (auto r = db.Updates(change, "id=?", {id}); !r) {
      log::Infof("Update svc ServiceEntity failed:%s", r.error());
    }
  };

  auto services = db.Find<db::ServiceEntity>();
  if (!services) {
    log::Errorf("read service rows failed: %s", services.error());
    return;
  }
  for (const auto& row : *services) {
    const bool cyfs_initializing = row.cyfs_state == "initializing";
    bool svc_transitional = db::IsTransitional(row.svc_state);
    if (!(svc_transitional || cyfs_initializing) || !window.TimedOut(row.updated_at)) continue;
    if (row.svc_state == "initializing" && own_deploy_request) svc_transitional = false;
    // A reset its loop has not taken up yet is still to be carried out: the reset loop takes
    // the newest reset task whatever the record says, so failing the record here would only
    // have it reset after all.
    if (row.svc_state == "resetting" && ResetAwaitsItsLoop(db)) svc_transitional = false;
    if (!svc_transitional && !cyfs_initializing) continue;
    log::Info(kTimedOut);

    if (svc_transitional) {
      if (row.svc_state == "upgrading") {
        stop_script(kInstallScript);
        deps.clock.Sleep(kScriptStopWait);
        set_svc_state(row.id, "upgrade_failed");
        FinishLastTask(db, {db::kTaskObjSvc, db::kTaskTypeDeploy});
      } else {
        const bool resetting = row.svc_state == "resetting";
        stop_script(resetting ? kResetScriptName : kInstallScript);
        if (threshold_minutes > 0) deps.clock.Sleep(kScriptStopWait);
        set_svc_state(row.id, "failed");
        // A reset ends its own task, not the newest deployment's.
        FinishLastTask(db,
                       resetting ? kResetKind : db::TaskKind{db::kTaskObjSvc, db::kTaskTypeDeploy});
      }
    }
    if (cyfs_initializing) {
      db::ServiceEntity change;
      change.cyfs_state = "failed";
      if (auto r = db.Updates(change, "id=?", {row.id}); !r) {
        log::Infof("Update cyfs ServiceEntity failed:%s", r.error());
      }
      FinishLastTask(db, {db::kTaskObjCyfs, db::kTaskTypeDeploy});
    }
  }
}

void UpdateAppFailed(db::Db& db, const SweepWindow& window) {
  auto apps = db.Find<db::AppEntity>();
  if (!apps) {
    log::Errorf("read app rows failed: %s", apps.error());
    return;
  }
  for (const auto& app : *apps) {
    const bool upgrading = app.state == "upgrading";
    if (!upgrading && app.state != "initializing" && app.state != "uninstalling") continue;
    log::Infof("updateTime is %s,UpdatedAt is %s", LogTime(window.cutoff), LogTime(app.updated_at));
    if (!window.TimedOut(app.updated_at)) continue;
    log::Info(kTimedOut);
    db::AppEntity change;
    change.state = upgrading ? "upgrade_failed" : "failed";
    if (auto r = db.Updates(change, "id=?", {app.id}); !r) {
      log::Infof(
          upgrading ? "Update cyfs ServiceEntity failed:%s" : "Update app ServiceEntity failed:%s",
          r.error());
    }
    FinishLastTask(db, {app.name, db::kTaskTypeDeploy});
  }
}

void EndCutOffJoins(db::Db& db, const SweepWindow& window) {
  for (const auto& [share, task] : CutOffShareWork(db, kJoining, db::kTaskTypeDeploy, window)) {
    log::Infof(kJoinCutOff, share.id);
    std::string_view status = kJoinFailed;
    if (share.is_stake) {
      // A stake change of a stake in service leaves that stake as it was; a first stake failed.
      auto in_service = db.Count<db::StakeMinerEntity>("status = ?", {std::string(kJoinFinish)});
      if (in_service && *in_service > 0) status = kJoinFinish;
      if (auto r = db.UpdateColumns<db::StakeMinerEntity>({{"status", std::string(kJoinFailed)}},
                                                          "status = ?", {std::string(kJoining)});
          !r) {
        log::Errorf("Update StakeMinerEntity failed:%s", r.error());
      }
    }
    if (auto r = db.UpdateColumns<db::MinerRegisterEntity>({{"status", std::string(status)}},
                                                           "id = ?", {share.id});
        !r) {
      log::Errorf("Update miner failed:%s", r.error());
    }
    if (auto st = db::FinishTask(db, task.id, false); !st) {
      log::Infof("Update TaskEntity failed:%s", st.error());
    }
  }
}

void EndCutOffRemovals(db::Db& db, const SweepWindow& window) {
  for (const auto& [share, task] : CutOffShareWork(db, kRemoving, db::kTaskTypeDelete, window)) {
    log::Infof(kRemovalCutOff, share.id);
    if (auto r = db.UpdateColumns<db::MinerRegisterEntity>(
            {{"status", std::string(kRemovalFailed)}, {"is_delete", int64_t{0}}}, "id = ?",
            {share.id});
        !r) {
      log::Errorf("Update miner failed:%s", r.error());
    }
    if (auto st = db::FinishTask(db, task.id, false); !st) {
      log::Infof("Update TaskEntity failed:%s", st.error());
    }
  }
}

void EndCutOffAppOperations(db::Db& db, const SweepWindow& window) {
  auto apps = db.Find<db::AppEntity>();
  if (!apps) {
    log::Errorf("read app rows failed: %s", apps.error());
    return;
  }
  for (const auto& app : *apps) {
    const bool starting = app.state == "starting";
    if ((!starting && app.state != "stopping") || app.name == kSelfOperatedApp) continue;
    auto task = db::LastTask(db, {app.name, db::kTaskTypeOper});
    if (!task || !CutOff(*task, window)) continue;
    log::Infof(kAppOperationCutOff, starting ? "start" : "stop", app.name);
    db::AppEntity change;
    change.state = starting ? "start_failed" : "stop_failed";
    if (auto r = db.Updates(change, "id=?", {app.id}); !r) {
      log::Infof("Update app ServiceEntity failed:%s", r.error());
    }
    if (auto st = db::FinishTask(db, task->id, false); !st) {
      log::Infof("Update TaskEntity failed:%s", st.error());
    }
  }
}

void EndCutOffWifiChange(const SweepDeps& deps, const SweepWindow& window) {
  db::Db& db = deps.db;
  auto crest = db.First<db::CrestEntity>("wifi_state = ? ", {device::kWifiInitializing});
  if (!crest) return;
  auto task = db::LastTaskOf(db, db::kTaskTypeDeploy, {db::kTaskObjAp, db::kTaskObjWifi});
  if (!task || !CutOff(*task, window)) return;
  log::Info(kWifiCutOff);
  device::FailCutOffWifiChange(deps.wifi, *crest, task->id);
}

void SweepTimedOutWork(const SweepDeps& deps, int threshold_minutes,
                       std::optional<core::Clock::SystemTime> process_start) {
  log::Info("Start to update task failed state");
  const SweepWindow window{
      threshold_minutes, deps.clock.Now() - std::chrono::minutes(threshold_minutes), process_start};
  UpdateSvcFailed(deps, window);
  UpdateAppFailed(deps.db, window);
  EndCutOffJoins(deps.db, window);
  EndCutOffRemovals(deps.db, window);
  EndCutOffAppOperations(deps.db, window);
  EndCutOffWifiChange(deps, window);
}

}  // namespace keelbox::storage
