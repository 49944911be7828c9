#pragma once

// The dependencies of the jobs, the route groups and the start-up steps, built once from the
// App's parts after the cloud clients exist, and kept for the daemon's life: every pass of a loop
// is handed the same structs.
//
//   app.deps = std::make_unique<app::Deps>(app::Parts{platform, *app.db, ...});
//   storage::DeploySvc(app.deps->deploy).Run();

#include <mutex>

#include "addons/cyfs_ops.h"
#include "apps/app_jobs.h"
#include "core/platform.h"
#include "daemon_conf/conf_files.h"
#include "db/db.h"
#include "device/wifi_service.h"
#include "jobs/cloud_sync.h"
#include "mining/mining_deps.h"
#include "mining/share_expiry.h"
#include "outbound/hc_client.h"
#include "outbound/storage_daemon.h"
#include "storage/deploy_svc.h"
#include "storage/reset_storage.h"
#include "wallet/wallet_account.h"

namespace keelbox::app {

// The parts of the App the dependencies are made of; each must outlive the Deps.
struct Parts {
  const core::Platform& platform;
  db::Db& db;
  const proto::ZConfig& zconfig;
  const outbound::CloudDeps& cloud;
  outbound::StorageDaemon& storage_daemon;
  addons::OodClient& ood;
  std::mutex& mpd_conf_lock;  // the edits of the storage daemon's JSON file
  std::mutex& share_lock;     // the admission of shares and the start of their removal
};

struct Deps {
  explicit Deps(const Parts& parts);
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

}  // namespace keelbox::app
