#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/command_runner.h"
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

// The scripts the timeout sweep stops.
inline constexpr std::string_view kInstallScript = "keelbox_install_vault.sh";
inline constexpr std::string_view kResetScriptName = "reset.sh";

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

// What the timeout sweep works with.
struct SweepDeps {
  db::Db& db;
  core::CommandRunner& runner;  // stops the scripts of timed-out work
  core::Clock& clock;           // the cut-off and the 5-second waits (scaled)
};

// The timeout sweep: storage-stack and app records left in a transitional state since before
// now minus `threshold_minutes` are failed and their newest task is finished (result left as it
// is); the installer or reset script still working on a stack record is stopped first.
//
// With threshold 0 (once at start-up) every transitional record counts as timed out, since its
// work died with the previous run of the daemon. The start-up bootstrap runs just before and
// may already have written this run's first deployment request; pass the time this process
// started as `process_start` and a storage-stack record whose newest deployment task was
// written at or after it is left alone: it is this run's own request, not left-over work.
// `process_start` only counts with threshold 0; the periodic sweep fails any stuck work.
void UpdateFailed(const SweepDeps& deps, int threshold_minutes,
                  std::optional<core::Clock::SystemTime> process_start = std::nullopt);

// The failure end of an app task: the task "finish" with "failed", the app "uninstall_failed"
// when the work was an uninstall (`app_state` "uninstalling"), otherwise "failed". Errors are
// logged.
void UpdateEntities(db::Db& db, int64_t task_id, std::string_view app_name,
                    std::string_view app_state);

}  // namespace keelbox::storage
