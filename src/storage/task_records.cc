#include "storage/task_records.h"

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

}  // namespace keelbox::storage
