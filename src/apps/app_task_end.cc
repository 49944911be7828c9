/*
 * Records a failed app task in two separate writes, the task row first and then the app row; an
 * error in the first does not stop the second.
 */
#include "apps/app_task_end.h"

#include "core/log.h"
#include "db/task_rows.h"

namespace keelbox::apps {

void UpdateEntities(db::Db& db, int64_t task_id, std::string_view app_name,
                    std::string_view app_state) {
  if (auto st = db::FinishTask(db, task_id, /*success=*/false); !st) {
    log::Infof("Update TaskEntity failed:%s", st.error());
  }
  db::AppEntity change;
  // Depends on the state the app had when the work began, so callers pass the one they read
  // beforehand.
  change.state = app_state == "uninstalling" ? "uninstall_failed" : "failed";
  if (auto r = db.Updates(change, "name=?", {app_name}); !r) {
    log::Infof("Update ServiceEntity failed:%s", r.error());
  }
}

}  // namespace keelbox::apps
