// The keelbox daemon: module initialisation (configuration, database, logger), then the main
// routine, which runs until SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/db.h"
#include "zconfig.pb.h"

namespace keelbox {
namespace {

constexpr const char* kConfigPath = "/opt/keelbox/app/config/config.json";

// Everything the daemon is made of; built once in main and passed by reference.
struct App {
  App(core::Paths p, double time_scale, core::EnvSettings e)
      : paths(std::move(p)), clock(time_scale), env(std::move(e)) {}

  core::Paths paths;
  core::SystemClock clock;
  core::EnvSettings env;
  std::unique_ptr<proto::ZConfig> zconfig;
  core::ServerConfig server;
  std::unique_ptr<db::Db> db;
  unsigned processors = 1;  // parallel deletion workers
};

const char* SignalDescription(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// Module initialisation. Returns the exit status to stop with, or 0 to go on.
int InitModules(App& app) {
  std::puts("Initializing config...");
  std::fflush(stdout);
  auto zconfig = core::ParseCfgConfig(app.paths.Resolve(kConfigPath));
  if (!zconfig) {
    std::printf("Failed to parse config: %s\n", zconfig.error().message.c_str());
    std::fflush(stdout);
    // Every later step reads the device configuration: there is nothing to run without it.
    return 1;
  }
  app.zconfig = std::move(*zconfig);

  app.processors = std::max(1u, std::thread::hardware_concurrency());

  std::puts("start database connection...");
  std::fflush(stdout);
  if (auto st = core::InitConfig(app.zconfig.get(), app.paths, app.server); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  auto db = db::OpenDb(app.server, app.zconfig->dbconfig().db(), app.paths, app.clock);
  if (!db) {
    std::fprintf(stderr, "Open database failed%s\n", db.error().message.c_str());
    return 1;
  }
  app.db = std::move(*db);

  auto logger = log::SetUp(app.paths.Resolve(app.zconfig->deploy().system_log()), app.clock);
  if (logger.outcome == log::SetUpOutcome::kFailed) return 1;
  // Without a log directory the lines still reach standard output, which the service manager
  // keeps; the daemon goes on.
  return 0;
}

int Run() {
  // SIGINT and SIGTERM are taken by the main routine; block them before any thread starts so
  // that every thread inherits the mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto env = core::LoadEnvSettings();
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message.c_str());
    return 2;
  }
  App app(core::Paths::FromEnv(), core::TimeScaleFromEnv(), std::move(*env));
  if (int code = InitModules(app); code != 0) return code;

  log::Info("Start to run keelbox...");

  int sig = 0;
  while (sigwait(&quit, &sig) != 0) {
  }
  log::Infof("Received signal: %s. Initiating graceful shutdown...", SignalDescription(sig));
  log::Info("Keelbox stopped gracefully.");
  log::Info("Main thread exiting.");
  return 0;
}

}  // namespace
}  // namespace keelbox

int main() { return keelbox::Run(); }
