/*
 * Brings the daemon up in two stages. InitModules loads the device configuration, then sets up the
 * database, the storage daemon client, the log and the task queue, each from what earlier steps
 * left in the App. StartUp builds the cloud clients and the shared Deps on top of that, runs the
 * one-off device and storage steps, and only then starts the loops, the HTTP server and, where
 * enabled, the worker and the MQTT side. Both return non-zero on failure, while a server that
 * cannot listen or serve is reported later through app.quit.
 */
#include "app/startup.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/v1/account.h"
#include "api/v1/addon_services.h"
#include "api/v1/common.h"
#include "api/v1/crest.h"
#include "api/v1/miner.h"
#include "api/v1/space.h"
#include "api/v2/hc.h"
#include "api/v2/nexus.h"
#include "api/v2/stake.h"
#include "api/v2/wallet.h"
#include "app/app.h"
#include "app/deps.h"
#include "app/hooks.h"
#include "app/loops.h"
#include "app/remote_control.h"
#include "core/log.h"
#include "device/identity.h"
#include "mining/stake_sync.h"
#include "outbound/cloud_http.h"
#include "outbound/storage_daemon.h"
#include "remote/mqtt_start.h"
#include "storage/current_version.h"
#include "storage/failed_sweep.h"
#include "storage/init_sev.h"
#include "storage/mpd_version.h"
#include "zconfig.pb.h"

namespace keelbox::app {

namespace {

// Makes app.cloud_http and app.cloud; the device configuration must be loaded.
void MakeCloudClients(App& app) {
  const core::Platform& p = app.platform;
  // The pooled kinds keep transports of their own; a platform without the curl client (a
  // test's) serves every kind on its own client.
  if (dynamic_cast<core::CurlHttpClient*>(&p.http) != nullptr) {
    app.cloud_http = outbound::CloudHttp::Curl(p.http);
  } else {
    app.cloud_http = std::make_unique<outbound::CloudHttp>(p.http);
  }
  app.cloud = std::make_unique<outbound::CloudDeps>(
      outbound::CloudDeps{*app.zconfig, p.env, p.paths, p.clock, *app.cloud_http});
}

// Every pointer dereferenced here must be set: InitModules makes the configuration, the database
// and the storage daemon client, and MakeCloudClients makes app.cloud.
void MakeDeps(App& app) {
  app.deps = std::make_unique<Deps>(Parts{app.platform, *app.db, *app.zconfig, *app.cloud,
                                          *app.storage_daemon, *app.ood, app.mpd_conf_lock,
                                          app.share_lock});
}

}  // namespace

int InitModules(App& app) {
  const core::Platform& p = app.platform;
  std::puts("Initializing config...");
  std::fflush(stdout);
  auto zconfig = core::ParseCfgConfig(p.paths.Resolve(kDeviceConfigPath));
  if (!zconfig) {
    std::printf("Failed to parse config: %s\n", zconfig.error().message.c_str());
    std::fflush(stdout);
    // Every later step reads the device configuration: there is nothing to run without it.
    return 1;
  }
  app.zconfig = std::move(*zconfig);

  // hardware_concurrency may return 0 when the count is unknown, so 0 becomes 1.
  app.processors = std::max(1u, std::thread::hardware_concurrency());

  std::puts("start database connection...");
  std::fflush(stdout);
  // Runs before OpenDb, which is given the same app.server.
  if (auto st = core::InitConfig(app.zconfig.get(), p.paths, p.env, app.server); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  auto db = db::OpenDb(app.server, app.zconfig->dbconfig().db(), p.paths, p.clock);
  if (!db) {
    std::fprintf(stderr, "Open database failed%s\n", db.error().message.c_str());
    return 1;
  }
  app.db = std::move(*db);
  app.storage_daemon = outbound::NewGrpcStorageDaemon(
      {*app.zconfig, p.env, p.paths, p.clock, *app.db, app.processors});

  // The log path comes from the device configuration, so the failures before this point are
  // printed instead of logged.
  auto logger = log::SetUp(p.paths.Resolve(app.zconfig->deploy().system_log()), p.clock, {},
                           p.env.log_max_bytes);
  if (logger.outcome == log::SetUpOutcome::kFailed) {
    std::fprintf(stderr, "%s\n", logger.error.message.c_str());
    return 1;
  }
  // Without a log directory the lines still reach standard output, which the service manager
  // keeps; the daemon goes on.
  if (!NewTaskQueueServer(app)) std::exit(0);  // an unusable queue ends the process quietly
  return 0;
}

void InitCrestInfo(App& app) {
  const Deps& deps = *app.deps;
  device::InitCrestDb({app.platform, *app.db, *app.zconfig});
  // Runs once on the calling thread with force set, before CronJoinMp repeats it without.
  mining::ProcessPendingStakeSync(deps.mining, /*force=*/true);
  // The wallet is made only when the broker is enabled, and a failure is logged without stopping
  // the start-up.
  if (app.zconfig->broker().enable()) {
    if (auto st = wallet::CreateOrUpdateWalletAccount(deps.wallet, "eth", "created"); !st) {
      log::Errorf("Failed to create or update wallet account: %v", st.error());
    }
  }
  device::CheckNetworkAtStart(deps.wifi);
  // One forced synchronisation before the loops start; CronSyncTessel then runs the periodic mode
  // every 600 seconds.
  jobs::SyncTessel(deps.cloud_sync, jobs::kSyncForce);
}

void StartHttpServer(App& app) {
  // The server comes first because the handlers below need its route table and some take its
  // Authentication(). Only the driver name "mysql" turns database_blocks on.
  app.http = std::make_unique<http::Server>(
      http::ServerDeps{*app.zconfig, app.platform.env, *app.db, *app.tokens, app.platform.clock},
      http::ServerOptions{.database_blocks = app.server.datasource.driver_name == "mysql"});
  http::RegisterCoreRoutes(app.http->Routes());
  // The Wi-Fi report keeps a reference to *app.cloud, so app.cloud must not be replaced while this
  // handler lives.
  app.crest =
      std::make_unique<api::v1::Crest>(device::DeviceDeps{app.platform, *app.db, *app.zconfig},
                                       app.http->Authentication(), WifiReportOf(*app.cloud));
  app.crest->RegisterRoutes(app.http->Routes());
  // Takes the mining, head-controller and wallet structs from app.deps, so MakeDeps must have run.
  app.account = std::make_unique<api::v1::Account>(
      api::v1::AccountDeps{*app.db, *app.tokens, app.server, app.platform.clock},
      api::v1::BindDeps{app.platform, *app.zconfig, *app.cloud, app.deps->mining, app.mqtt,
                        app.deps->hc, app.deps->wallet});
  app.account->RegisterRoutes(app.http->Routes());
  app.common = std::make_unique<api::v1::Common>(api::v1::CommonDeps{
      *app.db, app.platform.paths, &app.platform, app.zconfig.get(), app.storage_daemon.get()});
  app.common->RegisterRoutes(app.http->Routes());
  const api::v1::AddonDeps addon{*app.db, {app.platform, *app.zconfig}};
  app.cbs = std::make_unique<api::v1::Cbs>(addon);
  app.cbs->RegisterRoutes(app.http->Routes());
  app.ipfs = std::make_unique<api::v1::Ipfs>(addon);
  app.ipfs->RegisterRoutes(app.http->Routes());
  app.cyfs = std::make_unique<api::v1::Cyfs>(addon, *app.ood);
  app.cyfs->RegisterRoutes(app.http->Routes());
  app.miner = std::make_unique<api::v1::Miner>(app.deps->mining);
  app.miner->RegisterRoutes(app.http->Routes());
  app.space = std::make_unique<api::v1::Space>(app.deps->mining);
  app.space->RegisterRoutes(app.http->Routes());
  app.stake = std::make_unique<api::v2::Stake>(*app.db);
  app.stake->RegisterRoutes(app.http->Routes());
  // Relies on app.remote from InitModules and, with deploy.redis on, makes the plain Redis client
  // that StartWorker later reuses.
  RegisterSchedulerRoutes(app);
  app.hc = std::make_unique<api::v2::Hc>(*app.db, *app.zconfig);
  app.hc->RegisterRoutes(app.http->Routes());
  app.nexus = std::make_unique<api::v2::Nexus>(*app.db);
  app.nexus->RegisterRoutes(app.http->Routes());
  // The callback runs a periodic-mode synchronisation on whichever thread calls it, apart from the
  // CronSyncTessel loop.
  app.wallet = std::make_unique<api::v2::Wallet>(api::v2::WalletRouteDeps{
      *app.db, app.http->Authentication(),
      [&app] { jobs::SyncTessel(app.deps->cloud_sync, jobs::kSyncPeriodic); }});
  app.wallet->RegisterRoutes(app.http->Routes());
  // The port is bound before this returns; a failure to bind is reported from the server's
  // thread like a failure to serve.
  const int64_t port = app.server.port;
  // The range is checked before the cast, which keeps only 16 bits: 70000 would become 4464,
  // whereas here it gives "listen tcp :70000: invalid port".
  Status listened = port < 0 || port > 65535
                        ? Fail(ErrorKind::kInvalidArgument,
                               "listen tcp :" + std::to_string(port) + ": invalid port")
                        : app.http->Listen(static_cast<uint16_t>(port));
  app.http_thread = std::thread([&app, st = std::move(listened)]() mutable {
    // Serve runs only if the listen succeeded, and its result replaces st, so the one check below
    // handles both failures.
    if (st) st = app.http->Serve();
    if (!st) {
      log::Error("server running failed :", st.error());
      // StartUp may have returned 0 by now, so the failure is passed on as a SIGTERM posted to
      // app.quit.
      app.quit.Post(SIGTERM);
    }
  });
}

int StartUp(App& app) {
  const core::Platform& p = app.platform;
  app.tokens =
      std::make_unique<security::Tokens>(p.env.local_token_key, p.env.user_token_key, p.clock);

  log::Info("Start to run keelbox...");

  // InitModules made the same call on app.server; a failure here reaches the log, which is set up
  // by now.
  if (auto st = core::InitConfig(app.zconfig.get(), p.paths, p.env, app.server); !st) {
    log::Error("init config failed :", st.error());
    return 1;
  }

  // The order matters: MakeDeps dereferences app.cloud, and InitCrestInfo dereferences app.deps.
  MakeCloudClients(app);
  MakeDeps(app);
  InitCrestInfo(app);
  // The callback drops the version it obtains; only success or the error goes back to InitSev.
  storage::InitSev({p, *app.db, *app.zconfig, [&app]() -> Status {
                      auto version = storage::GetOrCreateMPDVersion(*app.db, app.platform.runner,
                                                                    storage::kMpdContainer, false);
                      if (!version) return std::unexpected(version.error());
                      return {};
                    }});
  storage::GetCurrentVersion(p.paths);
  // Gets 0 and app.started, where the periodic sweep in loops.cc passes 30 and no start time.
  storage::SweepTimedOutWork({p, *app.db, app.deps->wifi}, 0, app.started);
  // The loops start only once the sweep has ended the work the previous run left cut off: a
  // tick before it would meet that work half done (a roll back's record "upgrading" with its
  // task taken) and act on it.
  StartLoops(app);

  StartHttpServer(app);
  if (app.zconfig->deploy().redis()) StartWorker(app);
  if (app.zconfig->broker().enable()) {
    // An empty CA setting is passed on empty rather than resolved into a path.
    const std::string& ca_file = p.env.mqtt_ca_file;
    remote::InitEvent({*app.db, app.mqtt, *app.zconfig, app.deps->hc, p.runner,
                       ca_file.empty() ? "" : p.paths.Resolve(ca_file)});
    // Started after InitEvent, since both work on app.mqtt.
    StartAnnounceLoop(app);
  }
  return 0;
}

}  // namespace keelbox::app
