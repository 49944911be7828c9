#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::storage {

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

inline constexpr std::string_view kTaskResultSuccess = "success";
inline constexpr std::string_view kTaskResultFailed = "failed";

// A kind of task: its object and type, and for the mining-pool tasks the related row's id.
struct TaskKind {
  std::string_view obj;
  std::string_view type;
  std::optional<int64_t> associated_task_id{};
};

// Writes a task row for a loop to pick up: `status` "started", empty `result`.
Result<int64_t> CreateTask(db::Db& db, std::string_view task_obj, std::string_view task_type,
                           int64_t associated_task_id = 0);

// The newest task of a kind (highest id); older rows of the kind are never looked at. A kind
// without rows is a kNotFound error.
Result<db::TaskEntity> LastTask(db::Db& db, const TaskKind& kind);

// Moves a task to "process".
Status SetTaskProcess(db::Db& db, int64_t task_id);

// Ends a task: `status` "finish" with `result` "success" or "failed".
Status FinishTask(db::Db& db, int64_t task_id, bool success);

// The loop side of the protocol in one step: the newest task of the kind, only when it is
// "started", moved to "process". A failure of that move goes to `on_process_error` (each loop
// logs it with its own text) and the task is still returned: the work goes on. Nothing is
// returned when the kind has no task, its newest is in another status, or the read fails.
std::optional<db::TaskEntity> PickUpTask(
    db::Db& db, const TaskKind& kind,
    const std::function<void(const Error&)>& on_process_error = nullptr);

// The failure end of an app task: the task "finish" with "failed", the app "uninstall_failed"
// when the work was an uninstall (`app_state` "uninstalling"), otherwise "failed". Errors are
// logged.
void UpdateEntities(db::Db& db, int64_t task_id, std::string_view app_name,
                    std::string_view app_state);

}  // namespace keelbox::storage
