// The keelbox daemon. Module initialisation loads the device configuration, opens the database
// (which loads the server configuration) and sets up the logger; the main routine then brings
// the device up, starts the background loops and the HTTP API (app/startup.h), and runs until
// SIGINT or SIGTERM (or a failed server) ends it through the shutdown routine.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/remote_control.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/platform.h"
#include "zconfig.pb.h"

#ifndef KEELBOX_VERSION
#define KEELBOX_VERSION "0.0.0"
#endif

namespace keelbox {
namespace {

// Waits for the quit queue, logs the stop and reports completion.
void ShutdownRoutine(app::App& app, std::promise<void>& done) {
  int sig = app.quit.Wait();
  log::Infof("Received signal: %s. Initiating graceful shutdown...", core::SignalDescription(sig));
  if (app.zconfig->deploy().redis()) app::ShutdownWorker(app);
  log::Info("Keelbox stopped gracefully.");
  done.set_value();
}

int Run() {
  // SIGINT and SIGTERM go to the quit queue; block them before any thread starts so that every
  // thread inherits the mask and a stop request during start-up waits for the shutdown routine.
  core::BlockQuitSignals();
  signal(SIGPIPE, SIG_IGN);

  auto env = core::LoadEnvSettings();
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message.c_str());
    return 2;
  }
  core::SystemPlatform platform(core::Paths::FromEnv(), core::TimeScaleFromEnv(), std::move(*env));
  app::App app(platform.platform());
  if (int code = app::InitModules(app); code != 0) return code;
  core::SignalRouter signals(app.quit);
  if (int code = app::StartUp(app); code != 0) return code;

  std::promise<void> done;
  std::thread shutdown([&app, &done] { ShutdownRoutine(app, done); });
  done.get_future().wait();
  log::Info("Main thread exiting.");
  // Loops and requests still running end with the process; the next start marks their
  // unfinished work failed. Every line logged so far is written first.
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// Parses both configuration files and the settings and reports the first problem.
int CheckConfig() {
  core::Paths paths = core::Paths::FromEnv();
  auto zconfig = core::ParseCfgConfig(paths.Resolve(app::kDeviceConfigPath));
  if (!zconfig) {
    std::printf("Failed to parse config: %s\n", zconfig.error().message.c_str());
    return 1;
  }
  if (!(*zconfig)->has_dbconfig()) {
    std::puts("DbConfig is nil");
    return 1;
  }
  auto env = core::LoadEnvSettings();
  if (!env) {
    std::printf("%s\n", env.error().message.c_str());
    return 1;
  }
  const std::string yml = paths.Resolve(
      core::JoinPath((*zconfig)->dbconfig().config(), core::ServerConfigFileName(*env)));
  FILE* f = std::fopen(yml.c_str(), "rbe");
  if (f == nullptr) {
    std::printf("open %s: %s\n", yml.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
  std::fclose(f);
  core::ServerConfig server;
  if (auto st = core::MapServerConfig(text, server); !st) {
    std::printf("%s: %s\n", yml.c_str(), st.error().message.c_str());
    return 1;
  }
  if (server.port <= 0 || server.port > 65535) {
    std::printf("%s: port %lld is not a TCP port\n", yml.c_str(),
                static_cast<long long>(server.port));
    return 1;
  }
  const std::string& driver = server.datasource.driver_name;
  if (driver != "sqlite3" && driver != "mysql") {
    std::printf("%s: datasource.driverName \"%s\" is neither sqlite3 nor mysql\n", yml.c_str(),
                driver.c_str());
    return 1;
  }
  std::puts("configuration ok");
  return 0;
}

}  // namespace
}  // namespace keelbox

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "--version") {
      std::printf("keelbox %s\n", KEELBOX_VERSION);
      return 0;
    }
    if (arg == "--check-config") return keelbox::CheckConfig();
    std::fprintf(stderr, "usage: keelbox [--version | --check-config]\n");
    return 2;
  }
  return keelbox::Run();
}
