#pragma once

#include <string>
#include <string_view>

#include "core/command_runner.h"
#include "core/error.h"
#include "db/db.h"

namespace keelbox::storage {

// The storage daemon's component name in table "version", and the name of its container.
inline constexpr const char* kMpdComponent = "zorvi_mpd";
inline constexpr const char* kMpdContainer = "zorvi_mpd";

// Asks the storage daemon in `container` for its version ("docker" "exec" container "mpd"
// "--version"): the output "mpd release_1.4.2" gives "1.4.2", the text after the first "_" of
// the second word.
Result<std::string> GetMPDVersion(core::CommandRunner& runner, std::string_view container);

// The version record of the storage daemon: the first "version" row of component "zorvi_mpd"
// (whatever the container). Without one the version is asked from the container and a row is
// inserted; with `refresh` the row is updated from the container. When the container cannot
// tell, nothing changes and the next call asks again.
Result<std::string> GetOrCreateMPDVersion(db::Db& db, core::CommandRunner& runner,
                                          std::string_view container, bool refresh);

// Whether the storage stack is deployed: a service row with svc_state "finish" exists.
Result<bool> CheckServiceStateFinish(db::Db& db);

}  // namespace keelbox::storage
