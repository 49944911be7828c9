#pragma once

#include <string>
#include <string_view>

#include "appliance/box_context.h"
#include "core/clock.h"
#include "core/command_runner.h"
#include "core/error.h"

namespace keelbox::appliance {

// Backups of configuration files go here, never pruned.
inline constexpr const char* kBackupDir = "/opt/backup";

// "backup_2025-01-31_08-05-09_config.json": the local time of `t` and the source's last path
// element.
std::string BackupName(core::Clock::SystemTime t, std::string_view source);

// Copies `source` (an appliance path, resolved here) byte for byte into "/opt/backup" under
// BackupName. Failures are only logged.
void BackUpSvc(const BoxContext& box, std::string_view source);

// Creates the storage daemon's and the pin service's directories when missing, then puts the
// two configuration templates in place: copied from "/opt/keelbox/app/templates", or
// downloaded from the template server when the templates are not on the device. Every step is
// tried; each failure is logged and the first one is returned.
Status MkdirSvc(const BoxContext& box);

// Lazily unmounts the storage daemon's mount point.
Status UmountVfs(const BoxContext& box);
// "docker" "start"/"stop" of a container.
Status StartSvc(const BoxContext& box, std::string_view name);
Status StopSvc(const BoxContext& box, std::string_view name);
// Stops the storage daemon's container, unmounts its mount point, starts it again and waits
// 2 seconds. Each failure is logged; the start's is returned (a stop or unmount of a daemon
// that was not running fails harmlessly).
Status RestartMpd(const BoxContext& box);
// "systemctl" "restart" of a unit, then a wait of 2 seconds; "systemctl" "stop" of a unit. A
// failure is logged and returned.
Status RestartService(const BoxContext& box, std::string_view name);
Status StopService(const BoxContext& box, std::string_view name);

// Ends the process that runs the script `script_name` (an interpreter such as bash running a
// file of that name, or a program started under that name) together with its process group,
// so that the script's children go as well. Processes whose command text merely mentions the
// name are left alone, and so is this daemon. At most one process (group) is ended; all
// commands share one time limit of 5 seconds. Not finding one is a kNotFound error.
Status KillProcessByScriptName(core::CommandRunner& runner, core::Clock& clock,
                               std::string_view script_name);

}  // namespace keelbox::appliance
