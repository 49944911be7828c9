/*
 * Carries out the maintenance tasks taken from the queue: reboot, restarts of Docker and mpd, and
 * the setup and removal of the Samba share. RegisterWith binds each task name to a handler behind
 * an argument check, and the handler decodes the message and runs system commands or edits
 * settings files. The share's name and password are kept in an env file, with a copy in the
 * ".bashrc" of the home directory. Because the old share's folder is found through that env file,
 * it has to be deleted before the entry is changed or removed. OperSmbtService starts and stops
 * the service with docker-compose and keeps a flag file that marks it as stopped.
 */
#include "remote/maintenance_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "appliance/service_ops.h"
#include "core/command_runner.h"
#include "core/files.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "db/db.h"
#include "db/entities.h"
#include "remote/samba_files.h"
#include "remote/task_message.h"
#include "remote/task_queue.h"

namespace keelbox::remote {
namespace {

using nlohmann::json;

// docker-compose pulls images on a start; it gets this long before it is stopped.
constexpr auto kComposeTimeout = std::chrono::minutes(10);
// Limits the short shell commands, which only schedule or source something; the Docker restart
// uses the longer limit above.
constexpr auto kCommandTimeout = std::chrono::minutes(2);

// The content goes through ContentForLog before it is logged, since messages such as the password
// change carry values of their own. Handlers that need nothing from the message call this just for
// the log.
Message DecodeAndLog(const std::string& arg) {
  Message m = DecodingMessage(arg);
  log::Infof("the message id : %d", m.id);
  log::Infof("the content : %s", log::Excerpt(ContentForLog(m.content_json)));
  log::Infof("the target : %s", log::Excerpt(m.target));
  return m;
}

// The content as an object; nullopt for any other JSON.
std::optional<json> ContentObject(const Message& m) {
  // This parser reports bad text as a discarded value instead of throwing, so it is tested before
  // the type.
  json j = core::ParseJson(m.content_json);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Only a JSON true keeps the data. Missing or invalid content, a missing key, the string "true" or
// the number 1 all give false, and the callers then delete the shared folder.
bool RetainData(const std::optional<json>& content) {
  if (!content) return false;
  auto it = content->find("retain_data");
  return it != content->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> TextOf(const json& content, const char* key) {
  auto it = content.find(key);
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The arguments go to the program as a list with no shell in between, so they need no quoting.
core::Command Cmd(std::vector<std::string> argv, core::Clock::Duration timeout) {
  core::Command c;
  c.argv = std::move(argv);
  c.timeout = timeout;
  return c;
}

// Covers both ways to fail: the command could not be run at all, or it ran and ended badly. It is
// meant for failed results only.
std::string RunError(const Result<core::CommandResult>& r) {
  if (!r) return r.error().message;
  return r->Describe();
}

}  // namespace

// The handlers keep a pointer to this object, so it must outlive their use by the queue.
void MaintenanceTasks::RegisterWith(TaskQueue& queue) {
  // Whatever can write to the queue reaches the handlers without the registration route, so
  // every argument passes the route's checks again first; a refused one fails its task.
  auto add = [this, &queue](std::string_view name,
                            Result<bool> (MaintenanceTasks::*fn)(const std::string&)) {
    // The name is captured as a view, not a copy. That holds because the names below are string
    // literals, which live as long as the program; a name built at run time would be left
    // dangling.
    queue.Register(std::string(name), [this, name, fn](const std::string& arg) -> Result<bool> {
      if (auto m = CheckTaskArg(name, arg); !m) {
        log::Errorf("Refusing the task %s: %s", name, m.error());
        return std::unexpected(std::move(m.error()));
      }
      return (this->*fn)(arg);
    });
  };
  add("send_message", &MaintenanceTasks::SendMessage);
  add("reboot", &MaintenanceTasks::RebootTask);
  add("restart_docker", &MaintenanceTasks::RestartDockerTask);
  add("restart_mpd", &MaintenanceTasks::RestartMpdTask);
  add("umount_smbt_dir", &MaintenanceTasks::UmountSmbtDirTask);
  // Start and stop share one handler, as do the two settings tasks below. The handler chooses its
  // action by the id inside the message, not by the name registered here.
  add("start_smbt", &MaintenanceTasks::OperSmbtTask);
  add("stop_smbt", &MaintenanceTasks::OperSmbtTask);
  add("mount_smbt_dir", &MaintenanceTasks::ModifySmbtConfTask);
  add("modify_smbt_user_pass", &MaintenanceTasks::ModifySmbtConfTask);
}

// The task consists of logging the message, so it succeeds for any argument that passed the check.
Result<bool> MaintenanceTasks::SendMessage(const std::string& arg) {
  DecodeAndLog(arg);
  return true;
}

Result<bool> MaintenanceTasks::RebootTask(const std::string& arg) {
  DecodeAndLog(arg);
  log::Info("Executing reboot...");
  // The command only hands the reboot to "at", due a minute later, and returns. The task can thus
  // report its result before the device goes down, and success means scheduled, not rebooted.
  return RunReported(core::BashCommand("echo 'reboot' | at now + 1 minutes", kCommandTimeout),
                     "Failed to reboot: ", "Reboot command executed successfully");
}

Result<bool> MaintenanceTasks::RestartDockerTask(const std::string& arg) {
  DecodeAndLog(arg);
  log::Info("Restarting Docker...");
  // The handler blocks for this wait, so the task lasts at least 20 seconds by the box's clock
  // before Docker is touched.
  d_.box.clock.Sleep(std::chrono::seconds(20));
  return RunReported(Cmd({"systemctl", "restart", "docker"}, kComposeTimeout),
                     "Failed to restart Docker: ", "Docker restarted successfully");
}

// Treats a command that could not run and one that ended badly alike. The "failed" text goes to
// the log only; the returned error holds just the command's own message.
Result<bool> MaintenanceTasks::RunReported(const core::Command& command, std::string_view failed,
                                           std::string_view succeeded) {
  auto r = d_.box.runner.Run(command);
  if (!r || !r->Ok()) {
    std::string err = RunError(r);
    log::Error(failed, err);
    return Fail(ErrorKind::kUnknown, err);
  }
  log::Info(succeeded);
  return true;
}

Result<bool> MaintenanceTasks::RestartMpdTask(const std::string& arg) {
  DecodeAndLog(arg);
  log::Info("Restarting mpd...");
  if (auto st = appliance::RestartMpd(d_.box); !st) {
    log::Error("Failed to restart mpd: ", st.error());
    return std::unexpected(std::move(st.error()));
  }
  log::Info("Mpd restarted successfully");
  return true;
}

Result<bool> MaintenanceTasks::OperSmbtTask(const std::string& arg) {
  Message m = DecodeAndLog(arg);
  log::Info("Oper smbt service task...");
  // A default Status means success, so a message with any other id runs nothing and the task still
  // returns true.
  Status st;
  if (m.id == kTaskStartSmbt) st = OperSmbtService("start");
  if (m.id == kTaskStopSmbt) st = OperSmbtService("stop");
  if (!st) {
    log::Errorf("%s", st.error());
    return std::unexpected(std::move(st.error()));
  }
  return true;
}

// Removes the share in a fixed order: folder, env entry, ".bashrc" entry, then the service. An
// error in editing or sourcing ends the task there, so the service is not stopped in that case.
Result<bool> MaintenanceTasks::UmountSmbtDirTask(const std::string& arg) {
  Message m = DecodeAndLog(arg);
  log::Info("Umount smbt dir task...");
  // Has to precede the next step: the folder's name is read from the env entry that is removed
  // there.
  if (!RetainData(ContentObject(m))) DeleteSambaDirectoryIfExists();
  if (auto st = RemoveEnvVariable(d_.box.paths, std::string(kSmbtEnvFile), kSambaPathVar); !st) {
    log::Errorf("Error removing environment variable from .env file: %v", st.error());
    return std::unexpected(st.error());
  }
  if (auto st = RemoveBashrcVariable(d_.box.paths, d_.home, kSambaPathVar); !st) {
    log::Errorf("Error removing environment variable from .bashrc file: %v", st.error());
    return std::unexpected(st.error());
  }
  if (auto st = SourceBashrc(); !st) {
    log::Errorf("Error sourcing .bashrc: %v", st.error());
    return std::unexpected(st.error());
  }
  log::Info("Environment variable removed and .bashrc sourced successfully.");
  // A failed stop is only logged, as the settings are already gone and the task counts as done.
  if (auto st = OperSmbtService("stop"); !st) log::Errorf("%s", st.error());
  return true;
}

// Serves both the mount and the password task. Content that is missing or invalid returns false,
// while a failed edit returns an error.
Result<bool> MaintenanceTasks::ModifySmbtConfTask(const std::string& arg) {
  Message m = DecodeAndLog(arg);
  log::Info("Oper smbt service task...");
  auto content = ContentObject(m);
  if (!content) {
    log::Info("invalid contentMap.");
    return false;
  }
  // The edits are the task's own action: a failed one fails the task. The ".bashrc" copy needs
  // a HOME; without one it is left out, as there is no file to keep it in. The start of the
  // service afterwards is best effort.
  auto set_both = [&](std::string_view value, std::string_view name) -> Status {
    // The env file is written first. If that fails the ".bashrc" is not touched; if the second
    // edit fails, the env file already holds the new value.
    if (auto st = UpdateOrAddSambaVariable(d_.box.paths, std::string(kSmbtEnvFile), value, name);
        !st) {
      log::Errorf("%s", st.error());
      return st;
    }
    if (d_.home.empty()) {
      log::Error("failed to open file: HOME environment variable not set");
    } else if (auto st = UpdateOrAddSambaVariable(d_.box.paths, BashrcPath(), value, name); !st) {
      log::Errorf("%s", st.error());
      return st;
    } else {
      (void)SourceBashrc();
    }
    return {};
  };
  if (m.id == kTaskMountSmbtDir) {
    auto path = TextOf(*content, "samba_path");
    if (!path) {
      log::Info("Missing or invalid 'samba_path' in Content.");
      return false;
    }
    // The name becomes a path under the shares' parent and a line of two settings files.
    if (auto st = ValidateDirName(*path); !st) {
      log::Errorf("invalid samba directory name: %s", st.error());
      return false;
    }
    // Comes after the new name is validated, so a bad request deletes nothing, and before
    // set_both, which overwrites the old name that the deletion reads. Sending the current name
    // again without "retain_data" therefore empties that share.
    if (!RetainData(content)) DeleteSambaDirectoryIfExists();
    if (auto st = set_both(*path, kSambaPathVar); !st) return std::unexpected(st.error());
  } else if (m.id == kTaskModifySmbtUserPass) {
    auto pass = TextOf(*content, "samba_pass");
    if (!pass) {
      log::Info("Missing or invalid 'samba_pass' in Content.");
      return false;
    }
    if (auto st = set_both(*pass, kSambaPassVar); !st) return std::unexpected(st.error());
  } else {
    // Any other id changes nothing and skips the start below.
    return true;
  }
  if (auto st = OperSmbtService("start"); !st) log::Errorf("%s", st.error());
  return true;
}

// The standard file is used only when a service row exists and does not ask for the mirror. With
// no row, or after a failed query, the "-cn" file is chosen.
std::string MaintenanceTasks::GetComposeFileName() {
  auto service = d_.db.First<db::ServiceEntity>();
  std::string file =
      service && !service->use_cn_mirror ? "docker-compose.yml" : "docker-compose-cn.yml";
  log::Infof("composeFile is %s,err is %s", file,
             service ? std::string("<nil>") : service.error().message);
  return file;
}

// The flag file is created before a stop and deleted before a start. Its result is ignored, so
// stopping twice still runs docker-compose although the flag already exists. The flag also keeps
// its new state when docker-compose fails.
Status MaintenanceTasks::OperSmbtService(std::string_view operation) {
  const bool stop = operation == "stop";
  // Any other word is accepted without effect and reported as success.
  if (!stop && operation != "start") return {};
  std::string file = GetComposeFileName();
  (void)ManageFlagFile(stop ? "create" : "delete");
  // A start recreates the containers even if docker-compose sees no change, so they do not go on
  // running with their earlier state.
  core::Command c = Cmd(
      stop ? std::vector<std::string>{"docker-compose", "-f", file, "down"}
           : std::vector<std::string>{"docker-compose", "-f", file, "up", "-d", "--force-recreate"},
      kComposeTimeout);
  // The compose file is given as a bare name, so the command must run in the install folder to
  // find it.
  c.dir = d_.box.paths.Resolve(std::string(kSmbtInstallDir));
  auto r = d_.box.runner.Run(c);
  if (!r || !r->Ok()) {
    std::string msg = std::string("failed to execute docker-compose ") + (stop ? "down" : "up") +
                      ": " + RunError(r);
    // The output exists only if the command ran at all, hence the test of the result first.
    if (r && !r->out.empty()) log::Infof("docker-compose output: %s", r->out);
    log::Error(msg);
    return Fail(ErrorKind::kUnknown, std::move(msg));
  }
  return {};
}

// Strict in both directions: creating an existing flag and deleting a missing one are errors. The
// caller decides whether that matters.
Status MaintenanceTasks::ManageFlagFile(std::string_view operation) {
  const std::string shown(kSmbtFlagFile);
  // System calls use the resolved path, while logs and errors show the plain one.
  const std::string path = d_.box.paths.Resolve(shown);
  if (operation == "create") {
    if (core::Exists(path))
      return Fail(ErrorKind::kInvalidArgument, "file " + shown + " already exists");
    // The process's umask reduces the 0666 mode. Close-on-exec keeps the descriptor out of
    // commands started while it is open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Fail(ErrorKind::kIo, "failed to create file " + shown + ": " +
                                      core::SysErrorText("open", shown, errno));
    }
    ::close(fd);
    log::Infof("File %s created successfully", shown);
    return {};
  }
  if (operation == "delete") {
    if (!core::Exists(path)) return Fail(ErrorKind::kNotFound, "file " + shown + " does not exist");
    if (::unlink(path.c_str()) != 0) {
      return Fail(ErrorKind::kIo, "failed to delete file " + shown + ": " +
                                      core::SysErrorText("remove", shown, errno));
    }
    log::Infof("File %s deleted successfully", shown);
    return {};
  }
  return Fail(ErrorKind::kInvalidArgument,
              "invalid operation " + std::string(operation) + ", must be 'create' or 'delete'");
}

// Runs in a bash process of its own, so it shows whether the file can be sourced but does not
// change this process's environment. Without a home directory the text is "source " with no file
// name, which bash refuses, so the result is an error.
Status MaintenanceTasks::SourceBashrc() {
  // Only the path goes into the text, quoted.
  std::string text =
      "source " +
      (d_.home.empty() ? std::string() : core::ShellQuote(d_.box.paths.Resolve(BashrcPath())));
  auto r = d_.box.runner.Run(Cmd({"bash", "-c", std::move(text)}, kCommandTimeout));
  // The first test catches a shell that could not be run, the second one that ran and returned a
  // failure.
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return Fail(ErrorKind::kUnknown, r->Describe());
  return {};
}

// The folder is the one named in the env file, not one from the message, so it must be called
// while that entry still holds the old name.
void MaintenanceTasks::DeleteSambaDirectoryIfExists() {
  std::string name = GetSambaEnv(d_.box.paths, std::string(kSmbtEnvFile), kSambaPathVar);
  log::Infof("Start to delete samba dir data,dir is %s", name);
  // An empty name would make the path below the parent folder itself, and the removal would take
  // every share with it.
  if (name.empty()) return;
  // "." or ".." (or a name with a separator) would reach past the shares' own folder.
  if (!ValidateDirName(name)) {
    log::Warnf("not deleting the shared directory: invalid name %q", name);
    return;
  }
  // With an error code the removal does not throw on file system errors. The code is not read, so
  // the callers carry on even if something could not be deleted.
  std::error_code ec;
  std::filesystem::remove_all(d_.box.paths.Resolve(std::string(kSambaParentDir) + name), ec);
}

}  // namespace keelbox::remote
