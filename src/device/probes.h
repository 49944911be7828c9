#pragma once

// Hardware and system probes. Each runs its tools through the command runner and reads files
// and file-system statistics under the sandbox root of `paths`; on failure the value is empty
// (or zero) and the error says why.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/error.h"
#include "core/paths.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::device {

// The fixed command texts of the board probes (run through "bash" "-c").
inline constexpr std::string_view kManufacturerCommand = "dmidecode -s system-manufacturer";
inline constexpr std::string_view kBaseboardCommand = "dmidecode -s baseboard-product-name";
inline constexpr std::string_view kBaseboardUuidCommand = "dmidecode -s system-uuid";
inline constexpr std::string_view kProductNameCommand =
    "dmidecode --type system | awk -F': ' '/Product Name/ { print $2 }'";

// Runs "bash" "-c" `cmd` and returns standard output and standard error together; a non-zero
// exit status is an error ("exit status 1").
Result<std::string> RunCommand(core::CommandRunner& runner, std::string_view cmd);

// The kernel host name.
Result<std::string> GetHostName();
// "uname -a", trimmed.
Result<std::string> GetSystemVersion(core::CommandRunner& runner);
// Time since boot: the boot time printed by "uptime -s" (read as UTC) up to the clock's now.
Result<core::Clock::Duration> GetUptime(core::CommandRunner& runner, const core::Clock& clock);

// Board details from dmidecode, trimmed.
Result<std::string> GetManufacturerInfo(core::CommandRunner& runner);
Result<std::string> GetBaseboardInfo(core::CommandRunner& runner);
Result<std::string> GetProductNameInfo(core::CommandRunner& runner);
Result<std::string> GetBaseboardUuid(core::CommandRunner& runner);

// Disk name to serial number, from "lsblk -o NAME,SERIAL"; disks and partitions without a
// serial are left out.
using DiskSerialMap = std::map<std::string, std::string>;
Result<DiskSerialMap> GetDiskSerialMap(core::CommandRunner& runner);

// Total size of the file system holding `path` (resolved under the root), in bytes when
// `in_bytes`, else in GiB.
Result<double> GetDiskSpaceInfo(const core::Paths& paths, std::string_view path, bool in_bytes);

// Total sizes in GiB of the root file system and of the one at "/data"; both 0 when either
// cannot be read.
struct DiskSize {
  double system_gib = 0;
  double data_gib = 0;
};
Result<DiskSize> GetDiskSize(const core::Paths& paths);

// The size ("98G") and the available space ("61G") of the root file system as "df -h" prints
// them; empty when df fails or its answer cannot be read.
std::string GetSystemDevice(core::CommandRunner& runner, const core::Paths& paths);
std::string GetSystemAvailDevice(core::CommandRunner& runner, const core::Paths& paths);

// Bytes under `dir` (resolved under the root) as "du -sb" counts them.
Result<int64_t> GetDirectorySize(core::CommandRunner& runner, const core::Paths& paths,
                                 std::string_view dir);

// `host` without one leading "http://" and then one leading "https://".
std::string WithoutScheme(std::string_view host);

// Reachability of the maker's server: one ping to `net_type` (deploy.repoDomain, without a
// leading "http://" or "https://", when empty) with 5 seconds to wait for the answer.
bool NetRepoWorkStatus(core::CommandRunner& runner, const core::Clock& clock,
                       const proto::ZConfig& zconfig, std::string_view net_type);

// The container listing and the one-word states of CleanContainerStatus.
inline constexpr std::string_view kDockerStatusFormat = "{{.Names}}: {{.Status}}";
inline constexpr std::string_view kContainerUp = "Up";
inline constexpr std::string_view kContainerExited = "Exited";
inline constexpr std::string_view kContainerFailed = "Failed";
inline constexpr std::string_view kContainerUnknown = "Unknown";

// Container name to status text, in name order.
using ContainerStatusMap = std::map<std::string, std::string>;

// "docker ps -a" as container name to status text; an error when docker cannot run or fails.
Result<ContainerStatusMap> GetDockerContainerStatus(core::CommandRunner& runner);
// Every status reduced to "Up", "Exited", "Failed" or "Unknown".
ContainerStatusMap CleanContainerStatus(const ContainerStatusMap& statuses);

}  // namespace keelbox::device
