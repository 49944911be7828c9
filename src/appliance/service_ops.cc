#include "appliance/service_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>

#include "appliance/shell.h"
#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "zconfig.pb.h"

namespace keelbox::appliance {
namespace {

using namespace std::chrono_literals;

constexpr const char* kJsonTemplate = "/opt/keelbox/app/templates/config.json";
constexpr const char* kTomlTemplate = "/opt/keelbox/app/templates/config.toml";
constexpr const char* kMpdConfig = "/data/mpd/config/config.json";
constexpr const char* kPinConfig = "/data/pin_service/config/config.toml";
constexpr auto kKillTimeLimit = 5s;
constexpr core::Clock::Duration kMinKillSpan = 1s;

// The last element of a path: trailing separators dropped, "." for an empty path.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Copies the file at `from` to `to`, readable by its owner only (the copies are of
// configuration files that hold keys). The copy is written whole through a temporary file and a
// rename: a crash or power cut during the copy leaves no cut-off backup behind, and the backups
// are the way back to a configuration file that was cut off itself.
Status CopyFile(const std::string& from, const std::string& to) {
  auto text = core::ReadFile(from);
  if (!text) return std::unexpected(text.error());
  return core::WriteSecretFileAtomic(to, *text);
}

// One process line of "ps -o pid=,pgid=,args=".
struct ProcessLine {
  std::string pid;
  long pgid = 0;
  std::vector<std::string> words;  // the command words
};

bool ParseProcessLine(const std::string& line, ProcessLine& out) {
  std::istringstream in(line);
  if (!(in >> out.pid >> out.pgid)) return false;
  if (out.pid.empty() || out.pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out.words.clear();
  for (std::string w; in >> w;) out.words.push_back(std::move(w));
  return !out.words.empty();
}

bool IsShell(std::string_view program) {
  const std::string base = BaseName(program);
  return base == "bash" || base == "sh" || base == "dash";
}

// True when the command words show the script itself running: a program started under the
// script's name, or a shell whose script operand (the first word after its options) is a file
// of that name. A shell given a command text ("-c") only mentions names; it runs no file.
bool RunsScript(const std::vector<std::string>& words, std::string_view name) {
  if (BaseName(words[0]) == name) return true;
  if (!IsShell(words[0])) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() && BaseName(words[i + 1]) == name;
    if (w.starts_with("--")) continue;  // long options such as --norc
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      if (w.find('c') != std::string::npos) return false;         // -c, -ec, ...
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O") ++i;  // option with a value
      continue;
    }
    return BaseName(w) == name;
  }
  return false;
}

// Splits the 5-second budget of KillProcessByScriptName over its commands. A shrunken time
// scale never takes it below one real second: a process listing on a busy box takes tens of
// milliseconds, and a budget shorter than that would leave the installer running.
class Budget {
 public:
  explicit Budget(core::Clock& clock)
      : clock_(clock),
        deadline_(clock.SteadyNow() +
                  std::max<core::Clock::Duration>(clock.Scaled(kKillTimeLimit), kMinKillSpan)) {}
  // What is left, before scaling (the runner scales command limits); at least 1 ms.
  core::Clock::Duration Left() const {
    const auto left_scaled = deadline_ - clock_.SteadyNow();
    const double scale = clock_.Scale() > 0 ? clock_.Scale() : 1.0;
    const auto left = std::chrono::duration_cast<core::Clock::Duration>(left_scaled / scale);
    return std::max<core::Clock::Duration>(left, 1ms);
  }

 private:
  core::Clock& clock_;
  core::Clock::SteadyTime deadline_;
};

}  // namespace

std::string BackupName(core::Clock::SystemTime t, std::string_view source) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return "backup_" + std::string(stamp, n) + "_" + BaseName(source);
}

void BackUpSvc(const BoxContext& box, std::string_view source) {
  const std::string dir = box.paths.Resolve(kBackupDir);
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    // The backups hold keys: their directory is the owner's alone.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) log::Infof("create backup dir error is %s", "mkdir " + dir + ": " + ec.message());

  const std::string from = box.paths.Resolve(source);
  if (core::Missing(from)) log::Infof("source file %s does not exist, skipping backup\n", from);

  const std::string to = dir + "/" + BackupName(box.clock.Now(), source);
  if (auto st = CopyFile(from, to); !st) log::Infof("create backup file error is %s", st.error());
}

Status MkdirSvc(const BoxContext& box) {
  Status first;
  auto keep = [&first](Status st) {
    if (!st && first) first = std::move(st);
  };
  const auto& mpd = box.zconfig.mpdserjson();
  const auto& pin = box.zconfig.pinsertoml();
  for (const std::string* dir :
       {&mpd.dir(), &mpd.mount_point(), &mpd.log(), &pin.mount_point(), &pin.dir()}) {
    const std::string path = box.paths.Resolve(*dir);
    if (core::Missing(path))
      keep(shell::RunChecked(box.runner, shell::Argv({"mkdir", "-p", path})));
  }

  const std::string json_template = box.paths.Resolve(kJsonTemplate);
  const std::string mpd_config = box.paths.Resolve(kMpdConfig);
  if (core::Missing(json_template)) {
    log::Infof("Source file %s does not exist\n", json_template);
    const std::string& base = box.env.template_url;
    const std::string text = "wget -O " + shell::Word(box.paths.Resolve(pin.path())) + " " +
                             shell::Word(base + "/keelbox/config.toml") + " && wget -O " +
                             shell::Word(box.paths.Resolve(mpd.path())) + "  " +
                             shell::Word(base + "/keelbox/config.json");
    if (auto r = shell::Run(box.runner, core::BashCommand(text), /*echo=*/true); !r) {
      log::Error("wget service config error is :", r.error());
      keep(std::unexpected(std::move(r.error())));
    }
    log::Infof("File downloaded to %s\n", mpd_config);
    return first;
  }

  auto copy = [&](const std::string& from, const std::string& to, const char* failure_format) {
    const std::string text = "cp " + shell::Word(from) + " " + shell::Word(to);
    if (auto r = shell::Run(box.runner, core::BashCommand(text), /*echo=*/true); !r) {
      log::Infof(failure_format, r.error());
      keep(std::unexpected(std::move(r.error())));
    }
  };
  copy(json_template, mpd_config, "Error copying file: %v\n");
  copy(box.paths.Resolve(kTomlTemplate), box.paths.Resolve(kPinConfig),
       "Error pin service copying file: %v\n");
  log::Infof("File copied from %s to %s\n", json_template, mpd_config);
  return first;
}

Status UmountVfs(const BoxContext& box) {
  const std::string mount_point = box.paths.Resolve(box.zconfig.mpdserjson().mount_point());
  return shell::RunChecked(box.runner, shell::Argv({"umount", "-l", mount_point, "-l"}));
}

Status StartSvc(const BoxContext& box, std::string_view name) {
  return shell::RunChecked(box.runner, shell::Argv({"docker", "start", std::string(name)}));
}

Status StopSvc(const BoxContext& box, std::string_view name) {
  return shell::RunChecked(box.runner, shell::Argv({"docker", "stop", std::string(name)}));
}

Status RestartMpd(const BoxContext& box) {
  const std::string& name = box.zconfig.mpdserjson().name();
  (void)StopSvc(box, name);  // a daemon that was not running fails to stop harmlessly
  (void)UmountVfs(box);      // and so does the unmount of a file system that is not mounted
  Status started = StartSvc(box, name);
  box.clock.Sleep(2s);
  return started;
}

Status RestartService(const BoxContext& box, std::string_view name) {
  log::Infof("Start to restart service: : %+v", name);
  Status restarted =
      shell::RunChecked(box.runner, shell::Argv({"systemctl", "restart", std::string(name)}));
  box.clock.Sleep(2s);
  return restarted;
}

Status StopService(const BoxContext& box, std::string_view name) {
  return shell::RunChecked(box.runner, shell::Argv({"systemctl", "stop", std::string(name)}));
}

Status KillProcessByScriptName(core::CommandRunner& runner, core::Clock& clock,
                               std::string_view script_name) {
  const Budget budget(clock);
  auto fail = [](Error err) {
    log::Infof("KillProcessByScriptName err is %s", err);
    return std::unexpected(std::move(err));
  };

  // An argument list, no shell: the listing cannot contain a search command of its own.
  core::Command list = shell::Argv({"ps", "-eww", "-o", "pid=,pgid=,args="}, budget.Left());
  list.output = core::Command::Output::kSeparate;
  auto listed = shell::Run(runner, std::move(list), /*echo=*/false);
  if (!listed) return fail(std::move(listed.error()));

  const std::string self = std::to_string(::getpid());
  const long own_group = static_cast<long>(::getpgrp());
  std::istringstream lines(listed->out);
  ProcessLine p;
  for (std::string line; std::getline(lines, line);) {
    if (!ParseProcessLine(line, p) || p.pid == self || !RunsScript(p.words, script_name)) {
      continue;
    }
    // The whole group, so that the script's children end with it; never the daemon's own group.
    const std::string target =
        p.pgid > 1 && p.pgid != own_group ? "-" + std::to_string(p.pgid) : p.pid;
    core::Command kill = shell::Argv({"kill", "--", target}, budget.Left());
    if (auto killed = shell::Run(runner, std::move(kill), /*echo=*/false); !killed) {
      return fail(std::move(killed.error()));
    }
    log::Infof("Process with PID %s killed successfully.\n", p.pid);
    return {};
  }
  return Fail(ErrorKind::kNotFound,
              core::Sprintf("process with script name '%s' not found", script_name));
}

}  // namespace keelbox::appliance
