// The keelbox daemon. Module initialisation loads the device configuration, opens the database
// (which loads the server configuration) and sets up the logger; the main routine then brings
// the device up, starts the background loops and the HTTP API, and runs until SIGINT or
// SIGTERM (or a failed server) ends it through the shutdown routine.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "api/v1/account.h"
#include "api/v1/crest.h"
#include "app/app.h"
#include "app/loops.h"
#include "app/pending_steps.h"
#include "core/log.h"
#include "device/identity.h"
#include "storage/current_version.h"
#include "storage/init_sev.h"
#include "storage/mpd_version.h"
#include "storage/task_records.h"
#include "zconfig.pb.h"

#ifndef KEELBOX_VERSION
#define KEELBOX_VERSION "0.0.0"
#endif

namespace keelbox {
namespace {

constexpr const char* kConfigPath = "/opt/keelbox/app/config/config.json";

// Module initialisation. Returns the exit status to stop with, or 0 to go on.
int InitModules(app::App& app) {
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

  auto logger = log::SetUp(app.paths.Resolve(app.zconfig->deploy().system_log()), app.clock, {},
                           app.env.log_max_bytes);
  if (logger.outcome == log::SetUpOutcome::kFailed) {
    std::fprintf(stderr, "%s\n", logger.error.message.c_str());
    return 1;
  }
  // Without a log directory the lines still reach standard output, which the service manager
  // keeps; the daemon goes on.
  return 0;
}

// Device bring-up: identity, pending stakes, wallet, network, cloud, then the loops.
void InitCrestInfo(app::App& app) {
  device::InitCrestDb({*app.db, *app.zconfig, app.paths, app.runner, app.net, app.clock,
                       app.env.mac_prefix});
  app::ProcessPendingStakeSyncAtStart(app);
  if (app.zconfig->broker().enable()) app::CreateOrUpdateWalletAccount(app);
  app::CheckNetworkAtStart(app);
  app::SyncTesselForced(app);
  app::StartLoops(app);
}

// Builds the HTTP engine with its middlewares and routes and serves it on its own thread. A
// server that cannot listen or stops serving ends the daemon through the shutdown routine.
void StartHttpServer(app::App& app) {
  app.http = std::make_unique<http::Server>(
      http::ServerDeps{*app.zconfig, app.env, *app.db, *app.tokens, app.clock},
      http::ServerOptions{.database_blocks = app.server.datasource.driver_name == "mysql"});
  http::RegisterCoreRoutes(app.http->Routes());
  app.crest = std::make_unique<api::v1::Crest>(device::DeviceDeps{
      *app.db, *app.zconfig, app.paths, app.runner, app.net, app.clock, app.env.mac_prefix});
  app.crest->RegisterRoutes(app.http->Routes());
  app.account = std::make_unique<api::v1::Account>(
      api::v1::AccountDeps{*app.db, *app.tokens, app.server});
  app.account->RegisterRoutes(app.http->Routes());
  std::thread([&app] {
    const int64_t port = app.server.port;
    Status st = port < 0 || port > 65535
                    ? Fail(ErrorKind::kInvalidArgument,
                           "listen tcp :" + std::to_string(port) + ": invalid port")
                    : app.http->Listen(static_cast<uint16_t>(port));
    if (st) st = app.http->Serve();
    if (!st) {
      log::Error("server running failed :", st.error());
      app.quit.Post(SIGTERM);
    }
  }).detach();
}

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
  app::App app(core::Paths::FromEnv(), core::TimeScaleFromEnv(), std::move(*env));
  if (int code = InitModules(app); code != 0) return code;
  app.tokens = std::make_unique<security::Tokens>(app.env.local_token_key,
                                                  app.env.user_token_key, app.clock);

  log::Info("Start to run keelbox...");
  core::SignalRouter signals(app.quit);

  if (auto st = core::InitConfig(app.zconfig.get(), app.paths, app.server); !st) {
    log::Error("init config failed :", st.error());
    return 1;
  }

  InitCrestInfo(app);
  storage::InitSev({*app.db, app.paths, *app.zconfig, [&app]() -> Status {
                      auto version = storage::GetOrCreateMPDVersion(
                          *app.db, app.runner, storage::kMpdContainer, false);
                      if (!version) return std::unexpected(version.error());
                      return {};
                    }});
  storage::GetCurrentVersion(app.paths);
  storage::UpdateFailed({*app.db, app.runner, app.clock}, 0, app.started);

  StartHttpServer(app);
  if (app.zconfig->deploy().redis()) app::StartWorker(app);
  if (app.zconfig->broker().enable()) {
    app::InitEvent(app);
    app::StartAnnounceLoop(app);
  }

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
  auto zconfig = core::ParseCfgConfig(paths.Resolve(kConfigPath));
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
  const std::string yml =
      paths.Resolve(core::JoinPath((*zconfig)->dbconfig().config(), core::ServerConfigFileName()));
  FILE* f = std::fopen(yml.c_str(), "rb");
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
