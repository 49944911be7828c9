#include "storage/task_records.h"

#include <chrono>
#include <ctime>
#include <string>

#include "core/log.h"
#include "storage/service_ops.h"

namespace keelbox::storage {
namespace {

using namespace std::chrono_literals;

constexpr auto kScriptStopWait = 5s;
constexpr const char* kTimedOut = "The service deployment timed out and was marked as failed.";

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
void FinishLastTask(db::Db& db, const TaskKind& kind) {
  auto task = LastTask(db, kind);
  if (!task) {
    if (!task.error().Is(ErrorKind::kNotFound)) {
      log::Infof("Update TaskEntity failed:%s", task.error());
    }
    return;
  }
  db::TaskEntity change;
  change.status = kTaskStatusFinish;
  if (auto r = db.Updates(change, "id=?", {task->id}); !r) {
    log::Infof("Update TaskEntity failed:%s", r.error());
  }
}

bool IsTransitionalSvc(const std::string& state) {
  return state == "initializing" || state == "upgrading" || state == "resetting";
}

}  // namespace

Result<int64_t> CreateTask(db::Db& db, std::string_view task_obj, std::string_view task_type,
                           int64_t associated_task_id) {
  db::TaskEntity task;
  task.task_obj = task_obj;
  task.task_type = task_type;
  task.status = kTaskStatusStarted;
  task.associated_task_id = associated_task_id;
  return db.Create(task);
}

Result<db::TaskEntity> LastTask(db::Db& db, const TaskKind& kind) {
  if (kind.associated_task_id) {
    return db.Last<db::TaskEntity>("task_obj=? and task_type=? and associated_task_id=?",
                                   {kind.obj, kind.type, *kind.associated_task_id});
  }
  return db.Last<db::TaskEntity>("task_obj=? and task_type=?", {kind.obj, kind.type});
}

Status SetTaskProcess(db::Db& db, int64_t task_id) {
  db::TaskEntity change;
  change.status = kTaskStatusProcess;
  if (auto r = db.Updates(change, "id=?", {task_id}); !r) return std::unexpected(r.error());
  return {};
}

Status FinishTask(db::Db& db, int64_t task_id, bool success) {
  db::TaskEntity change;
  change.status = kTaskStatusFinish;
  change.result = success ? kTaskResultSuccess : kTaskResultFailed;
  if (auto r = db.Updates(change, "id=?", {task_id}); !r) return std::unexpected(r.error());
  return {};
}

std::optional<db::TaskEntity> PickUpTask(
    db::Db& db, const TaskKind& kind, const std::function<void(const Error&)>& on_process_error) {
  auto task = LastTask(db, kind);
  if (!task || task->status != kTaskStatusStarted) return std::nullopt;
  if (auto st = SetTaskProcess(db, task->id); !st) {
    if (on_process_error) on_process_error(st.error());
  } else {
    task->status = kTaskStatusProcess;
  }
  return std::move(*task);
}

void UpdateFailed(const SweepDeps& deps, int threshold_minutes,
                  std::optional<core::Clock::SystemTime> process_start) {
  db::Db& db = deps.db;
  log::Info("Start to update task failed state");
  const auto cutoff = deps.clock.Now() - std::chrono::minutes(threshold_minutes);
  auto timed_out = [&](db::TimePoint updated_at) {
    return threshold_minutes <= 0 || updated_at < cutoff;
  };

  // This run's first deployment request: the newest "svc" "deploy" task was written since the
  // process started. Stored times keep at least whole milliseconds, so the start is rounded
  // down to one before comparing.
  bool own_deploy_request = false;
  if (process_start && threshold_minutes <= 0) {
    auto task = LastTask(db, {kTaskObjSvc, kTaskTypeDeploy});
    own_deploy_request =
        task && task->created_at >= std::chrono::floor<std::chrono::milliseconds>(*process_start);
  }

  auto stop_script = [&](std::string_view script) {
    // Failures of the listing or the kill are logged inside; only "not found" is left to log.
    auto st = KillProcessByScriptName(deps.runner, deps.clock, script);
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

  if (auto services = db.Find<db::ServiceEntity>(); !services) {
    log::Errorf("read service rows failed: %s", services.error());
  } else {
    for (const auto& row : *services) {
      const bool cyfs_initializing = row.cyfs_state == "initializing";
      bool svc_transitional = IsTransitionalSvc(row.svc_state);
      if (!(svc_transitional || cyfs_initializing) || !timed_out(row.updated_at)) continue;
      if (row.svc_state == "initializing" && own_deploy_request) svc_transitional = false;
      if (!svc_transitional && !cyfs_initializing) continue;
      log::Info(kTimedOut);

      if (svc_transitional) {
        if (row.svc_state == "upgrading") {
          stop_script(kInstallScript);
          deps.clock.Sleep(kScriptStopWait);
          set_svc_state(row.id, "upgrade_failed");
        } else {
          stop_script(row.svc_state == "initializing" ? kInstallScript : kResetScriptName);
          if (threshold_minutes > 0) deps.clock.Sleep(kScriptStopWait);
          set_svc_state(row.id, "failed");
        }
        FinishLastTask(db, {kTaskObjSvc, kTaskTypeDeploy});
      }
      if (cyfs_initializing) {
        db::ServiceEntity change;
        change.cyfs_state = "failed";
        if (auto r = db.Updates(change, "id=?", {row.id}); !r) {
          log::Infof("Update cyfs ServiceEntity failed:%s", r.error());
        }
        FinishLastTask(db, {kTaskObjCyfs, kTaskTypeDeploy});
      }
    }
  }

  auto apps = db.Find<db::AppEntity>();
  if (!apps) {
    log::Errorf("read app rows failed: %s", apps.error());
    return;
  }
  for (const auto& app : *apps) {
    const bool upgrading = app.state == "upgrading";
    if (!upgrading && app.state != "initializing" && app.state != "uninstalling") continue;
    log::Infof("updateTime is %s,UpdatedAt is %s", LogTime(cutoff), LogTime(app.updated_at));
    if (!timed_out(app.updated_at)) continue;
    log::Info(kTimedOut);
    db::AppEntity change;
    change.state = upgrading ? "upgrade_failed" : "failed";
    if (auto r = db.Updates(change, "id=?", {app.id}); !r) {
      log::Infof(
          upgrading ? "Update cyfs ServiceEntity failed:%s" : "Update app ServiceEntity failed:%s",
          r.error());
    }
    FinishLastTask(db, {app.name, kTaskTypeDeploy});
  }
}

void UpdateEntities(db::Db& db, int64_t task_id, std::string_view app_name,
                    std::string_view app_state) {
  if (auto st = FinishTask(db, task_id, /*success=*/false); !st) {
    log::Infof("Update TaskEntity failed:%s", st.error());
  }
  db::AppEntity change;
  change.state = app_state == "uninstalling" ? "uninstall_failed" : "failed";
  if (auto r = db.Updates(change, "name=?", {app_name}); !r) {
    log::Infof("Update ServiceEntity failed:%s", r.error());
  }
}

}  // namespace keelbox::storage
