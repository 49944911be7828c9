/*
 * Start-up step for the service row: it requests a first deployment where one is due, then records
 * the current version. InitSev reads the rows and the marker file, and InitSevTask turns the
 * request into a row state plus a "svc" "deploy" task for the deployment job to take up. The
 * version is written whether or not a deployment was requested. Failures are logged and not
 * returned to the caller.
 */
#include "storage/init_sev.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "storage/current_version.h"
#include "zconfig.pb.h"

namespace keelbox::storage {

// Returns the id of a newly created row. 0 covers both a request that stopped early and one that
// reused existing rows, so it does not by itself mean failure.
int64_t InitSevTask(db::Db& db) {
  log::Info("Start to activate storage service");
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) {
    log::Infof("Update storage ServiceEntity failed:%s", rows.error());
    return 0;
  }
  int64_t created = 0;
  if (!rows->empty()) {
    for (const auto& row : *rows) {
      if (db::IsTransitional(row.svc_state)) {
        log::Info("The storage service is being deployed or upgraded or reset");
        return 0;
      }
      db::ServiceEntity change;
      // The state goes in before the task below, so a pass that takes the task finds the row
      // already marked as an install.
      change.svc_state = "initializing";
      if (auto st = db.Updates(change, "id=?", {row.id}); !st) {
        log::Infof("Update storage ServiceEntity failed:%s", st.error());
        return 0;
      }
    }
  } else {
    db::ServiceEntity row;
    row.device_type = "tessel_crest";
    row.svc_state = "initializing";
    auto id = db.Create(row);
    if (!id) {
      log::Infof("Update storage ServiceEntity failed:%s", id.error());
      return 0;
    }
    created = *id;
  }
  if (auto task = db::CreateTask(db, db::kTaskObjSvc, db::kTaskTypeDeploy); !task) {
    log::Error("storage task creation failed", task.error());
  }
  log::Info("all storage service is deploying");
  return created;
}

void InitSev(const InitSevDeps& deps) {
  db::Db& db = deps.db;
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) log::Errorf("read service rows failed: %s", rows.error());
  size_t count = rows ? rows->size() : 0;
  int64_t kept_id = count > 0 ? rows->back().id : 0;
  // Read before any request, so the "finish" test at the end sees the state from before this call.
  std::string kept_state = count > 0 ? rows->back().svc_state : "";

  const std::string marker = deps.paths.Resolve(kDeployMarkerFile);
  struct stat st;
  // Stays false when stat fails for a reason other than ENOENT, so an unreadable marker counts as
  // absent.
  bool marker_present = false;
  if (::stat(marker.c_str(), &st) == 0) {
    marker_present = true;
    log::Infof("The file %s exists\n", marker);
  } else if (errno == ENOENT) {
    log::Infof("The file %s does not exist\n", marker);
  } else {
    log::Infof("Error occurred while checking the file: %v\n",
               core::SysErrorText("stat", marker, errno));
  }

  const std::string& device_type = deps.zconfig.deploy().device_type();
  if (!marker_present && device_type != "crest" && device_type != "crestio" &&
      (count == 0 || kept_state.empty() || kept_state == "pending_init")) {
    // The row the request creates is the one the version goes into below: the device keeps a
    // single service row.
    if (int64_t created = InitSevTask(db); created != 0 && count == 0) {
      // With an empty table and new id 1, count becomes 1 and kept_id 1, so the version updates
      // that row instead of creating a second one.
      count = 1;
      kept_id = created;
    }
  }

  log::Info("Start to update version");
  db::ServiceEntity version_row;
  version_row.version = GetCurrentVersion(deps.paths);
  if (count > 0) {
    if (auto r = db.Updates(version_row, "id=?", {kept_id}); !r) {
      log::Error("Failed to change service version info", r.error());
    }
  } else if (auto id = db.Create(version_row); !id) {
    log::Error("service creation version failed", id.error());
  }

  if (kept_state == "finish" && deps.get_or_create_mpd_version) {
    if (auto r = deps.get_or_create_mpd_version(); !r) {
      log::Infof("get or create mpd version failed,err is %s", r.error());
    }
  }
}

}  // namespace keelbox::storage
