/*
 * Answers questions about the host mostly by running command-line tools through
 * core::CommandRunner and picking values out of their text; the host name and file system totals
 * come from system calls. Tools run from an argument list without a shell, except the fixed board
 * commands, which pass through RunCommand and bash. A run can fail in two ways, and both are
 * checked: the runner returns an error, or it returns a run whose Ok() is false. Most probes hand
 * the error to the caller, but the df probes log it and return an empty string, and the ping probe
 * logs it and returns false.
 */
#include "device/probes.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Runs an argument list and returns its standard output; a run that fails is an error.
Result<std::string> Output(core::CommandRunner& runner, std::vector<std::string> argv) {
  core::Command command;
  command.argv = std::move(argv);
  // Callers parse this text, so diagnostics on standard error must not mix with it.
  command.output = core::Command::Output::kSeparate;
  auto run = runner.Run(command);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->Ok()) return Fail(ErrorKind::kUnknown, run->Describe());
  return std::move(run->out);
}

Result<std::string> Trimmed(Result<std::string> out) {
  // A failure passes through unchanged, so a probe can wrap its Output or RunCommand call directly
  // without a check of its own.
  if (!out) return out;
  return std::string(core::text::TrimSpace(*out));
}

// The `index`-th white-space field of the second line of "df -h /".
std::string DfField(core::CommandRunner& runner, const core::Paths& paths, size_t index) {
  auto out = Output(runner, {"df", "-h", paths.Resolve("/")});
  if (!out) {
    log::Errorf("df failed: %s", out.error());
    return "";
  }
  // The first line holds the column titles. From "/dev/sda1 98G 32G 61G 35% /" on the second,
  // index 1 gives "98G" and index 3 gives "61G".
  const auto lines = core::text::Split(*out, '\n');
  if (lines.size() < 2) {
    log::Error("Failed to get the correct disk information");
    return "";
  }
  const auto fields = core::text::Fields(lines[1]);
  if (fields.size() <= index) {
    log::Error("Could not parse disk information");
    return "";
  }
  return std::string(fields[index]);
}

}  // namespace

Result<std::string> RunCommand(core::CommandRunner& runner, std::string_view cmd) {
  core::Command command;
  // The shell interprets the whole text, which the pipe in kProductNameCommand needs; any quoting
  // inside it is up to the caller.
  command.argv = {"bash", "-c", std::string(cmd)};
  command.output = core::Command::Output::kCombined;
  auto run = runner.Run(command);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->Ok()) return Fail(ErrorKind::kUnknown, run->Describe());
  return std::move(run->out);
}

Result<std::string> GetHostName() {
  // The zeroed buffer and the size reduced by one keep a terminator in place even if the name is
  // cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    return Fail(ErrorKind::kIo, "gethostname: " + core::ErrnoText(errno));
  }
  return std::string(name);
}

Result<std::string> GetSystemVersion(core::CommandRunner& runner) {
  return Trimmed(Output(runner, {"uname", "-a"}));
}

Result<core::Clock::Duration> GetUptime(core::CommandRunner& runner, const core::Clock& clock) {
  auto out = Trimmed(Output(runner, {"uptime", "-s"}));
  if (!out) return std::unexpected(std::move(out.error()));
  // strptime sets only the fields it parses, so the rest must start at zero.
  std::tm tm{};
  const char* end = ::strptime(out->c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // A null end means the text did not match, and a character left at end means something followed
  // the time; both are refused.
  if (end == nullptr || *end != '\0') {
    return Fail(ErrorKind::kInvalidArgument, "cannot parse boot time \"" + *out + "\"");
  }
  const auto boot = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::chrono::duration_cast<core::Clock::Duration>(clock.Now() - boot);
}

Result<std::string> GetManufacturerInfo(core::CommandRunner& runner) {
  return Trimmed(RunCommand(runner, kManufacturerCommand));
}

Result<std::string> GetBaseboardInfo(core::CommandRunner& runner) {
  return Trimmed(RunCommand(runner, kBaseboardCommand));
}

Result<std::string> GetProductNameInfo(core::CommandRunner& runner) {
  return Trimmed(RunCommand(runner, kProductNameCommand));
}

Result<std::string> GetBaseboardUuid(core::CommandRunner& runner) {
  return Trimmed(RunCommand(runner, kBaseboardUuidCommand));
}

Result<DiskSerialMap> GetDiskSerialMap(core::CommandRunner& runner) {
  auto out = Output(runner, {"lsblk", "-o", "NAME,SERIAL"});
  if (!out) {
    log::Errorf("get disk failed is %s", out.error());
    return std::unexpected(std::move(out.error()));
  }
  DiskSerialMap disks;
  const auto lines = core::text::Split(*out, '\n');
  // Starting at 1 skips the title line. A row with only a name has one field and is dropped; a
  // serial with spaces in it keeps its first word only.
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto fields = core::text::Fields(lines[i]);
    if (fields.size() >= 2) disks[std::string(fields[0])] = std::string(fields[1]);
  }
  log::Infof("get disk map is %v", disks);
  return disks;
}

Result<double> GetDiskSpaceInfo(const core::Paths& paths, std::string_view path, bool in_bytes) {
  const std::string resolved = paths.Resolve(path);
  struct statvfs st {};
  if (::statvfs(resolved.c_str(), &st) != 0) {
    // A path that does not exist gets its own kind, so callers can tell it from a failed read. The
    // message names the path as the caller gave it, not the resolved one.
    return Fail(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                core::SysErrorText("statfs", path, errno));
  }
  // statvfs counts f_blocks in units of f_frsize, not f_bsize. Both are converted before the
  // multiplication, so it cannot overflow an integer. 26214400 blocks of 4096 bytes give
  // 107374182400 bytes, or 100 GiB.
  const double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  return in_bytes ? total : total / kGiB;
}

Result<DiskSize> GetDiskSize(const core::Paths& paths) {
  auto system = GetDiskSpaceInfo(paths, "/", false);
  if (!system) return std::unexpected(std::move(system.error()));
  auto data = GetDiskSpaceInfo(paths, "/data", false);
  if (!data) return std::unexpected(std::move(data.error()));
  return DiskSize{*system, *data};
}

std::string GetSystemDevice(core::CommandRunner& runner, const core::Paths& paths) {
  return DfField(runner, paths, 1);
}

std::string GetSystemAvailDevice(core::CommandRunner& runner, const core::Paths& paths) {
  return DfField(runner, paths, 3);
}

Result<int64_t> GetDirectorySize(core::CommandRunner& runner, const core::Paths& paths,
                                 std::string_view dir) {
  auto out = Output(runner, {"du", "-sb", paths.Resolve(dir)});
  if (!out) {
    return Fail(ErrorKind::kUnknown, core::Sprintf("error running du command: %v", out.error()));
  }
  // du prints the size, a tab and the path, and only the first field is wanted. Empty output has
  // no field 0, so an empty view stands in and is quoted in the error if parsing fails.
  const auto fields = core::text::Fields(core::text::TrimSpace(*out));
  const std::string_view first = fields.empty() ? std::string_view() : fields[0];
  const auto size = core::text::ParseInt(first);
  if (!size) {
    return Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("error parsing size: %v",
                              core::Sprintf("parsing %q: invalid syntax", first)));
  }
  log::Infof("Directory '%s' size: %d bytes\n", dir, *size);
  return *size;
}

std::string WithoutScheme(std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  }
  return std::string(host);
}

bool NetRepoWorkStatus(core::CommandRunner& runner, const core::Clock& clock,
                       const proto::ZConfig& zconfig, std::string_view net_type) {
  // A net_type that is given goes to ping unchanged; only the configured domain has its scheme
  // removed.
  const std::string host =
      net_type.empty() ? WithoutScheme(zconfig.deploy().repodomain()) : std::string(net_type);
  core::Command ping;
  ping.argv = {"ping", host, "-c", "1", "-W", "5"};
  log::Infof("NetWorkStatus Start : %+v", core::LocalTimeTextWithZone(clock.Now()));
  auto run = runner.Run(ping);
  // Logged before the result is looked at, so a failed ping also leaves both a start and an end
  // time.
  log::Infof("NetWorkStatus End : %+v", core::LocalTimeTextWithZone(clock.Now()));
  if (!run) {
    log::Error("NetRepoWorkStatus failed :", run.error());
    return false;
  }
  if (!run->Ok()) {
    log::Error("NetRepoWorkStatus failed :", run->Describe());
    return false;
  }
  log::Info("Net Status , OK");
  return true;
}

Result<ContainerStatusMap> GetDockerContainerStatus(core::CommandRunner& runner) {
  core::Command docker;
  docker.argv = {"docker", "ps", "-a", "--format", std::string(kDockerStatusFormat)};
  docker.output = core::Command::Output::kSeparate;  // the listing is standard output only
  auto run = runner.Run(docker);
  if (!run) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("failed to execute docker command: %v", run.error()));
  }
  if (!run->Ok()) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("failed to execute docker command: %v", run->Describe()));
  }
  ContainerStatusMap statuses;
  // These views point into run->out, which outlives the loop; the map gets copies. Each pass takes
  // one line off the front, and a last line without a newline empties the view and ends the loop.
  std::string_view out = run->out;
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    const std::string_view line = out.substr(0, eol);
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
    // Only the first ": " separates, so later ones stay in the status. "web: Up 2 hours" gives
    // "web" and "Up 2 hours"; a line without the separator is skipped.
    const size_t sep = line.find(": ");
    if (line.empty() || sep == std::string_view::npos) continue;
    statuses[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
  }
  return statuses;
}

ContainerStatusMap CleanContainerStatus(const ContainerStatusMap& statuses) {
  ContainerStatusMap out;
  for (const auto& [name, status] : statuses) {
    // Stays in place when no known word is found, as for a status of "Created".
    std::string_view word = kContainerUnknown;
    // The words are searched case-sensitively anywhere in the text, and the first in this order
    // wins. "Exited (0) 3 hours ago" has no "Up" and becomes "Exited"; "Up 5 minutes (Paused)"
    // becomes "Up".
    for (std::string_view known : {kContainerUp, kContainerExited, kContainerFailed}) {
      if (status.find(known) != std::string::npos) {
        word = known;
        break;
      }
    }
    out[name] = std::string(word);
  }
  return out;
}

}  // namespace keelbox::device
