#pragma once

// The handlers of the remote maintenance tasks, run one at a time by the task-queue worker.
// Each takes the task's argument (see task_message.h) and returns its done flag or an error
// that makes the task fail.

#include <string>

#include "appliance/box_context.h"
#include "core/command_runner.h"
#include "core/error.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::remote {

class TaskQueue;

inline constexpr std::string_view kSmbtFlagFile = "/opt/keelbox/.smbt_flag";

struct MaintenanceDeps {
  appliance::BoxContext box;  // commands, paths, clock, device configuration
  db::Db& db;
  std::string home;  // HOME of the daemon's environment, empty when unset
};

class MaintenanceTasks {
 public:
  // `deps` must outlive this object.
  explicit MaintenanceTasks(MaintenanceDeps deps) : d_(std::move(deps)) {}

  Result<bool> SendMessage(const std::string& arg);
  Result<bool> RebootTask(const std::string& arg);
  Result<bool> RestartDockerTask(const std::string& arg);
  Result<bool> RestartMpdTask(const std::string& arg);
  Result<bool> UmountSmbtDirTask(const std::string& arg);
  Result<bool> OperSmbtTask(const std::string& arg);
  Result<bool> ModifySmbtConfTask(const std::string& arg);

  // Registers the nine task names with their handlers. This object must outlive the queue.
  void RegisterWith(TaskQueue& queue);

  // "start" or "stop" of the Samba service (docker-compose in its install folder).
  Status OperSmbtService(std::string_view operation);
  // "docker-compose-cn.yml" unless the first service row says the CN mirror is off.
  std::string GetComposeFileName();
  // "create" or "delete" of the flag file that marks a stop made by a task.
  Status ManageFlagFile(std::string_view operation);
  Status SourceBashrc();
  // Removes the shared directory named in the environment file, with everything under it.
  void DeleteSambaDirectoryIfExists();

 private:
  // Runs a command whose failure fails the task: logs `failed` and the error, or `succeeded`.
  Result<bool> RunReported(const core::Command& command, std::string_view failed,
                           std::string_view succeeded);
  std::string BashrcPath() const { return d_.home + "/.bashrc"; }

  MaintenanceDeps d_;
};

}  // namespace keelbox::remote
