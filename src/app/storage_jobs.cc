/*
 * Builds the dependency bundles that the storage and mining jobs take, all out of one App. The
 * hooks and callbacks capture the App by reference and look at it only when a job calls them, so
 * the App has to outlive every bundle. The bundles themselves dereference `app.db`, `app.zconfig`
 * and, for share expiry, `app.storage_daemon` while being built, so these must be set beforehand.
 */
#include "app/storage_jobs.h"

#include "app/app.h"
#include "app/cyfs_steps.h"
#include "app/pending_steps.h"
#include "app/remote_steps.h"
#include "db/states.h"
#include "outbound/s3_quota.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::app {

storage::LifecycleHooks LifecycleHooksOf(App& app) {
  storage::LifecycleHooks hooks;
  hooks.sync_tessel = [&app](std::string_view mode) { SyncTessel(app, mode); };
  hooks.sync_app_soft_data = [&app](std::string_view name, std::string_view version,
                                    std::string_view state, std::string_view order_id) {
    SyncAppSoftData(app, name, version, state, order_id);
  };
  // Unlike the sync, init and uninstall hooks, this one hands its result back to the job, as do
  // update_app_conf and qbittorrent_login.
  hooks.delete_miner = [&app](std::string_view pool_addr, std::string_view device_id,
                              std::string_view pool_name) {
    return DeleteMiner(app, pool_addr, device_id, pool_name);
  };
  hooks.uninstall_ipfs = [&app] { UninstallIpfs(app); };
  hooks.uninstall_cbs = [&app] { UninstallCbs(app); };
  hooks.uninstall_cyfs = [&app] { UninstallCyfs(app); };
  hooks.init_cyfs = [&app] { InitCyfs(app); };
  hooks.update_app_conf = [&app](std::string_view name, std::string_view user,
                                 std::string_view password, std::string_view address) {
    return UpdateAppConf(app, name, user, password, address);
  };
  hooks.qbittorrent_login = [&app] { return QbittorrentLogin(app); };
  return hooks;
}

storage::ConfDeps ConfDepsOf(App& app) {
  // The head controller allocates the overlay address when the record has none.
  return storage::ConfDeps{
      {app.platform, *app.zconfig}, *app.db, app.mpd_conf_lock, [&app](std::string_view id) {
        // HcDepsOf runs inside the callback, so the head controller's dependencies are taken from
        // the App at each lookup, not when the bundle is built.
        return outbound::GetHcIp(HcDepsOf(app), id);
      }};
}

// The initialisers are positional: a member added to or moved within DeployDeps needs the same
// change here.
storage::DeployDeps DeployDepsOf(App& app) {
  return storage::DeployDeps{
      ConfDepsOf(app),
      [&app] {
        const outbound::IdSyncDeps ids{*app.db, *app.zconfig, app.platform.paths,
                                       *app.storage_daemon};
        outbound::UpdatePeerId(ids);
        outbound::UpdateTesselId(ids);
      },
      // The owner bucket's hard quota, on the storage endpoint of minerPool.miner_add (no TLS).
      [&app](int64_t bytes, std::string_view access_key, std::string_view secret_key) {
        // The job supplies only the size and the keys; the endpoint is read from the configuration
        // at each call.
        return outbound::SetQuotaBytes(app.platform.http, app.platform.clock,
                                       app.zconfig->minerpool().miner_add(), access_key, secret_key,
                                       /*use_tls=*/false, bytes, db::kOwnerBucket);
      },
      LifecycleHooksOf(app)};
}

mining::ShareExpiryDeps ShareExpiryDepsOf(App& app) {
  return mining::ShareExpiryDeps{ConfDepsOf(app), *app.storage_daemon};
}

storage::ResetDeps ResetDepsOf(App& app) {
  return storage::ResetDeps{{app.platform, *app.zconfig}, *app.db, LifecycleHooksOf(app)};
}

// Keeps one hook of a temporary set; it captures nothing but the App, so it stays valid once the
// rest is gone.
storage::AppJobDeps AppJobDepsOf(App& app) {
  return storage::AppJobDeps{ConfDepsOf(app), LifecycleHooksOf(app).sync_app_soft_data};
}

}  // namespace keelbox::app
