/*
 * Starts or stops apps whose row says "starting" or "stopping". For each installable one, Run
 * picks up its operation task, runs the matching command through OperRun and writes the outcome to
 * the app and task rows. A failed command ends the pass, so the apps after it stay in their state.
 */
#include "apps/app_installers.h"
#include "apps/app_jobs.h"
#include "apps/app_params.h"
#include "core/log.h"
#include "db/task_rows.h"

namespace keelbox::apps {

void OperApp::Run() {
  db::Db& db = deps_.conf.db;
  auto apps = db.Find<db::AppEntity>();
  if (!apps) {
    log::Errorf("read app rows failed: %s", apps.error());
    return;
  }
  for (const db::AppEntity& app : *apps) {
    const bool starting = app.state == "starting";
    // Skipped before a task is picked up, so the task of an app that is not installable or not
    // waiting stays untouched.
    if (!IsInstallable(deps_.conf.box.zconfig, app.name) ||
        (!starting && app.state != "stopping")) {
      continue;
    }
    const std::string& command = starting ? app.start_ex_cmd : app.stop_ex_cmd;
    auto task = db::PickUpTask(db, {app.name, db::kTaskTypeOper}, [](const Error& e) {
      log::Infof("Update TaskProcess failed:%s", e);
    });
    // Without a task the command is not run and the app keeps its state.
    if (!task) continue;
    // The AI assistant is started and stopped by its own container; its task stays taken.
    if (app.name == "zorvi_ai_lite") continue;

    if (auto st = OperRun(deps_.conf.box, app.name, app.service_state, command); !st) {
      if (auto r = db::FinishTask(db, task->id, /*success=*/false); !r) {
        log::Infof("Update TaskEntity failed:%s", r.error());
      }
      db::AppEntity failed;
      failed.state = starting ? "start_failed" : "stop_failed";
      if (auto r = db.Updates(failed, "name=?", {app.name}); !r) {
        log::Infof("Update ServiceEntity failed:%s", r.error());
      }
      // Both rows are marked failed before leaving, so this app no longer counts as waiting in a
      // later pass.
      return;
    }
    db::AppEntity done;
    done.state = starting ? "start_success" : "stop_success";
    if (auto r = db.Updates(done, "id=?", {app.id}); !r) {
      log::Infof("Update ServiceEntity oper failed:%s", r.error());
    }
    if (auto r = db::FinishTask(db, task->id, /*success=*/true); !r) {
      log::Infof("Update TaskEntity failed:%s", r.error());
    }
  }
}

}  // namespace keelbox::apps
