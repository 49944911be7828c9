#pragma once

// The dependencies of the jobs, the route groups and the start-up steps, built once from the
// App's parts after the cloud clients exist, and kept for the daemon's life: every pass of a loop
// is handed the same structs.
//
//   app::MakeCloudClients(app);
//   app::MakeDeps(app);
//   storage::DeploySvc(app.deps->deploy).Run();

#include "addons/cyfs_ops.h"
#include "apps/app_jobs.h"
#include "daemon_conf/conf_files.h"
#include "device/wifi_service.h"
#include "mining/mining_deps.h"
#include "mining/share_expiry.h"
#include "outbound/hc_client.h"
#include "outbound/storage_daemon.h"
#include "jobs/cloud_sync.h"
#include "storage/deploy_svc.h"
#include "storage/reset_storage.h"
#include "wallet/wallet_account.h"

namespace keelbox::app {

struct App;

struct Deps {
  // The App's cloud clients and storage daemon client must have been made.
  explicit Deps(App& app);
  Deps(const Deps&) = delete;
  Deps& operator=(const Deps&) = delete;

  outbound::HcDeps hc;
  // The box, the database and the storage daemon's file (the head controller allocates the
  // overlay address when the record has none).
  daemon_conf::ConfFiles conf;
  outbound::IdSyncDeps ids;  // the storage daemon's peer id and space ids
  jobs::SyncTesselDeps cloud_sync;
  mining::MiningDeps mining;
  mining::ShareExpiryDeps share_expiry;
  storage::DeployDeps deploy;
  storage::ResetDeps reset;
  apps::AppJobDeps app_jobs;
  addons::CyfsDeps cyfs;
  device::WifiDeps wifi;
  wallet::WalletAccountDeps wallet;  // the key store under HOME
};

// Makes app.cloud_http and app.cloud; the device configuration must be loaded.
void MakeCloudClients(App& app);
// Makes app.deps; MakeCloudClients has run.
void MakeDeps(App& app);

}  // namespace keelbox::app
