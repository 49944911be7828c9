#pragma once

// The task-row road every long job follows: a handler writes a "started" row, a loop takes the
// newest row of its kind ("process"), does the work and ends it ("finish" with "success" or
// "failed"). Every job reads and writes its task rows through these functions only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::db {

// Task objects and kinds of the local work.
inline constexpr std::string_view kTaskObjSvc = "svc";
inline constexpr std::string_view kTaskObjAllStorage = "all_storage";
inline constexpr std::string_view kTaskObjCyfs = "cyfs";
inline constexpr std::string_view kTaskObjCbs = "cbs";
inline constexpr std::string_view kTaskObjIpfs = "ipfs";
inline constexpr std::string_view kTaskObjMinerPool = "miner_pool";
inline constexpr std::string_view kTaskObjWifi = "wifi";
inline constexpr std::string_view kTaskObjAp = "ap";

inline constexpr std::string_view kTaskTypeDeploy = "deploy";
inline constexpr std::string_view kTaskTypeReset = "reset";
inline constexpr std::string_view kTaskTypeOper = "oper";
inline constexpr std::string_view kTaskTypeDelete = "delete";

// Task status: written by a handler, taken by a loop, done.
inline constexpr std::string_view kTaskStatusStarted = "started";
inline constexpr std::string_view kTaskStatusProcess = "process";
inline constexpr std::string_view kTaskStatusFinish = "finish";
// The status of work a handler carries out itself; no loop ever takes such a row.
inline constexpr std::string_view kTaskStatusStart = "start";

inline constexpr std::string_view kTaskResultSuccess = "success";
inline constexpr std::string_view kTaskResultFailed = "failed";

// A kind of task: its object and type, and for the mining-pool tasks the related row's id.
struct TaskKind {
  std::string_view obj;
  std::string_view type;
  std::optional<int64_t> associated_task_id{};
};

// Writes a task row for a loop to pick up: `status` "started", empty `result`.
Result<int64_t> CreateTask(Db& db, std::string_view task_obj, std::string_view task_type,
                           int64_t associated_task_id = 0);

// Writes the row of work the handler does itself (a service start or stop): `status` "start",
// empty `result`; the handler ends it with SetTaskFinish.
Result<int64_t> CreateInlineTask(Db& db, std::string_view task_obj, std::string_view task_type);

// The newest task of a kind (highest id); older rows of the kind are never looked at. A kind
// without rows is a kNotFound error.
Result<TaskEntity> LastTask(Db& db, const TaskKind& kind);

// The newest task of a type over several objects, for a job that serves more than one (the
// Wi-Fi and access-point tasks). Errors as LastTask.
Result<TaskEntity> LastTaskOf(Db& db, std::string_view task_type,
                              ListRef<std::string_view> task_objs);

// Moves a task to "process".
Status SetTaskProcess(Db& db, int64_t task_id);

// Moves a task to "finish", its `result` untouched.
Status SetTaskFinish(Db& db, int64_t task_id);

// Ends a task: `status` "finish" with `result` "success" or "failed".
Status FinishTask(Db& db, int64_t task_id, bool success);

// Takes a task already read: only when it is "started", moves it to "process" (also in `task`)
// and returns true. A failure of that move goes to `on_process_error` (each loop logs it with
// its own text) and still returns true: the work goes on.
bool TakeUpTask(Db& db, TaskEntity& task,
                const std::function<void(const Error&)>& on_process_error = nullptr);

// The loop side of the protocol in one step: LastTask, then TakeUpTask. Nothing is returned
// when the kind has no task, its newest is in another status, or the read fails.
std::optional<TaskEntity> PickUpTask(
    Db& db, const TaskKind& kind,
    const std::function<void(const Error&)>& on_process_error = nullptr);

}  // namespace keelbox::db
