/*
 * Keeps the task rows through which work is handed to the loops. CreateTask writes a row as
 * "started", PickUpTask moves the newest one of a kind to "process", and FinishTask closes it with
 * a result. No state is held in memory between these steps: they are tied together by the task's
 * id alone.
 */
#include "storage/task_records.h"

#include "core/log.h"

namespace keelbox::storage {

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
  // Presence decides, not the value: an id of 0 still narrows the search, while an unset one
  // matches rows whatever their related id.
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
  // A failed read and a kind without rows end alike here, so the caller cannot tell them apart.
  if (!task || task->status != kTaskStatusStarted) return std::nullopt;
  if (auto st = SetTaskProcess(db, task->id); !st) {
    // After a failed move the returned copy still says "started".
    if (on_process_error) on_process_error(st.error());
  } else {
    task->status = kTaskStatusProcess;
  }
  return std::move(*task);
}

// The two updates are independent: a failure to close the task is logged and the app row is still
// changed.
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
