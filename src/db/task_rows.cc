/*
 * Moves task rows through their statuses on behalf of handlers and loops. Creation goes through
 * WriteTask and later changes through SetTaskWords, so the stored words are set in one place each.
 * A loop calls PickUpTask, which reads the newest row with LastTask and claims it with TakeUpTask,
 * and later ends the row with FinishTask.
 */
#include "db/task_rows.h"

#include <vector>

namespace keelbox::db {
namespace {

Result<int64_t> WriteTask(Db& db, std::string_view task_obj, std::string_view task_type,
                          std::string_view status, int64_t associated_task_id) {
  TaskEntity task;
  task.task_obj = task_obj;
  task.task_type = task_type;
  task.status = status;
  task.associated_task_id = associated_task_id;
  return db.Create(task);
}

// Writes the given words of a task row (empty ones are left as they are).
Status SetTaskWords(Db& db, int64_t task_id, std::string_view status, std::string_view result) {
  // Because empty words are skipped, this can replace a stored result but not clear it.
  TaskEntity change;
  change.status = status;
  change.result = result;
  if (auto r = db.Updates(change, "id=?", {task_id}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<int64_t> CreateTask(Db& db, std::string_view task_obj, std::string_view task_type,
                           int64_t associated_task_id) {
  return WriteTask(db, task_obj, task_type, kTaskStatusStarted, associated_task_id);
}

Result<int64_t> CreateInlineTask(Db& db, std::string_view task_obj, std::string_view task_type) {
  // "start" differs from "started", so TakeUpTask turns the row down. As the newest of its kind it
  // also hides an older "started" row from PickUpTask.
  return WriteTask(db, task_obj, task_type, kTaskStatusStart, 0);
}

Result<TaskEntity> LastTask(Db& db, const TaskKind& kind) {
  // Tests whether an id was given, not its value: an id of 0 still filters on 0.
  if (kind.associated_task_id) {
    return db.Last<TaskEntity>("task_obj=? and task_type=? and associated_task_id=?",
                               {kind.obj, kind.type, *kind.associated_task_id});
  }
  return db.Last<TaskEntity>("task_obj=? and task_type=?", {kind.obj, kind.type});
}

Result<TaskEntity> LastTaskOf(Db& db, std::string_view task_type,
                              ListRef<std::string_view> task_objs) {
  // The objects travel as one list value, so the single "?" grows to one placeholder per object.
  std::vector<Value> objs(task_objs.begin(), task_objs.end());
  return db.Model<TaskEntity>()
      .Where("task_type=?", {task_type})
      .Where("task_obj IN (?)", {List(std::move(objs))})
      .Last();
}

Status SetTaskProcess(Db& db, int64_t task_id) {
  return SetTaskWords(db, task_id, kTaskStatusProcess, {});
}

Status SetTaskFinish(Db& db, int64_t task_id) {
  return SetTaskWords(db, task_id, kTaskStatusFinish, {});
}

Status FinishTask(Db& db, int64_t task_id, bool success) {
  return SetTaskWords(db, task_id, kTaskStatusFinish,
                      success ? kTaskResultSuccess : kTaskResultFailed);
}

bool TakeUpTask(Db& db, TaskEntity& task,
                const std::function<void(const Error&)>& on_process_error) {
  if (task.status != kTaskStatusStarted) return false;
  if (auto st = SetTaskProcess(db, task.id); !st) {
    // The row may still read "started" after this, so until a later write succeeds another pick-up
    // can return it again.
    if (on_process_error) on_process_error(st.error());
  } else {
    task.status = kTaskStatusProcess;
  }
  return true;
}

std::optional<TaskEntity> PickUpTask(Db& db, const TaskKind& kind,
                                     const std::function<void(const Error&)>& on_process_error) {
  auto task = LastTask(db, kind);
  // A failed read ends here too, without a call to `on_process_error`.
  if (!task || !TakeUpTask(db, *task, on_process_error)) return std::nullopt;
  return std::move(*task);
}

}  // namespace keelbox::db
