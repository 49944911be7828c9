// The daemon's HTTP side on its own, for scripts/bench: the same configuration, database,
// logger, tokens and server as the daemon, with GET /v1/ping and the account routes
// ("/v1/account", for the GET /v1/account/:id run with a local token) registered. It reads the
// appliance laid out by scripts/layout-sandbox (KEELBOX_ROOT and the secrets in keelbox.env),
// listens on the port of the server configuration and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "api/v1/account.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/db.h"
#include "http/server.h"
#include "security/tokens.h"
#include "zconfig.pb.h"

namespace {

constexpr const char* kConfigPath = "/opt/keelbox/app/config/config.json";

int Run() {
  using namespace keelbox;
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
  const core::Paths paths = core::Paths::FromEnv();
  core::SystemClock clock(core::TimeScaleFromEnv());
  auto zconfig = core::ParseCfgConfig(paths.Resolve(kConfigPath));
  if (!zconfig) {
    std::fprintf(stderr, "Failed to parse config: %s\n", zconfig.error().message.c_str());
    return 1;
  }
  core::ServerConfig server_config;
  if (auto st = core::InitConfig(zconfig->get(), paths, *env, server_config); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  auto db = db::OpenDb(server_config, (*zconfig)->dbconfig().db(), paths, clock);
  if (!db) {
    std::fprintf(stderr, "Open database failed%s\n", db.error().message.c_str());
    return 1;
  }
  if (log::SetUp(paths.Resolve((*zconfig)->deploy().system_log()), clock).outcome ==
      log::SetUpOutcome::kFailed) {
    return 1;
  }
  const security::Tokens tokens(env->local_token_key, env->user_token_key, clock);

  http::Server server({**zconfig, *env, **db, tokens});
  http::RegisterCoreRoutes(server.Routes());
  api::v1::Account account({**db, tokens, server_config, clock});
  account.RegisterRoutes(server.Routes());
  if (auto st = server.Listen(static_cast<uint16_t>(server_config.port)); !st) {
    log::Error("server running failed :", st.error().message);
    return 1;
  }
  std::thread serving([&] {
    if (auto st = server.Serve(); !st) log::Error("server running failed :", st.error().message);
  });
  int sig = 0;
  while (sigwait(&quit, &sig) != 0) {
  }
  server.Stop();
  serving.join();
  return 0;
}

}  // namespace

int main() { return Run(); }
