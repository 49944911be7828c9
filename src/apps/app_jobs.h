#pragma once

// The two jobs of the optional apps, each run every 30 seconds by its loop. DeployApp installs,
// upgrades and uninstalls the apps whose rows are "initializing", "upgrading" or
// "uninstalling" (task type "deploy"); OperApp starts and stops those that are "starting" or
// "stopping" (task type "oper"). Both act only on names in software.name.
//
//   apps::DeployApp(apps::AppJobDeps{conf, sync_app_soft_data}).Run();

#include <functional>
#include <string_view>

#include "daemon_conf/conf_files.h"

namespace keelbox::apps {

struct AppJobDeps {
  // The box, the database and the lock of the storage daemon's configuration file.
  daemon_conf::ConfFiles conf;
  // Reports one app row to the device cloud; unset reports nothing.
  std::function<void(std::string_view name, std::string_view version, std::string_view state,
                     std::string_view order_id)>
      sync_app_soft_data;
};

class DeployApp {
 public:
  // `deps` must outlive the job; the loop keeps one set for every pass.
  explicit DeployApp(const AppJobDeps& deps) : deps_(deps) {}

  // One pass. A failing app ends the pass; later apps wait for the next one.
  void Run();

 private:
  const AppJobDeps& deps_;
};

class OperApp {
 public:
  // `deps` must outlive the job; the loop keeps one set for every pass.
  explicit OperApp(const AppJobDeps& deps) : deps_(deps) {}

  // One pass. A failing start or stop ends the pass.
  void Run();

 private:
  const AppJobDeps& deps_;
};

// The qBittorrent web user and password: those chosen at its install, else "admin" and the
// device's drawn password.
std::pair<std::string, std::string> QbittorrentLogin(db::Db& db);

}  // namespace keelbox::apps
