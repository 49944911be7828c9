#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::storage {

// Task objects and kinds of the local work.
inline constexpr std::string_view kTaskObjSvc = "svc";
inline constexpr std::string_view kTaskTypeDeploy = "deploy";
inline constexpr std::string_view kTaskStatusStarted = "started";

// Writes a task row for a loop to pick up: `status` "started", empty `result`.
Result<int64_t> CreateTask(db::Db& db, std::string_view task_obj, std::string_view task_type,
                           int64_t associated_task_id = 0);

}  // namespace keelbox::storage
