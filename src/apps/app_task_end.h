#pragma once

#include <cstdint>
#include <string_view>

#include "db/db.h"

namespace keelbox::apps {

// The failure end of an app task: the task "finish" with "failed", the app "uninstall_failed"
// when the work was an uninstall (`app_state` "uninstalling"), otherwise "failed". Errors are
// logged.
void UpdateEntities(db::Db& db, int64_t task_id, std::string_view app_name,
                    std::string_view app_state);

}  // namespace keelbox::apps
