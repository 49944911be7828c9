#include "app/storage_jobs.h"

#include "app/app.h"
#include "app/pending_steps.h"

namespace keelbox::app {

storage::LifecycleHooks LifecycleHooksOf(App& app) {
  storage::LifecycleHooks hooks;
  hooks.sync_tessel = [&app](std::string_view mode) { SyncTessel(app, mode); };
  hooks.sync_app_soft_data = [&app](std::string_view name, std::string_view version,
                                    std::string_view state, std::string_view order_id) {
    SyncAppSoftData(app, name, version, state, order_id);
  };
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

storage::DeployDeps DeployDepsOf(App& app) {
  storage::ConfDeps conf{{app.platform, *app.zconfig}, *app.db, app.mpd_conf_lock, nullptr};
  return storage::DeployDeps{
      std::move(conf),
      // The storage daemon's ids (outbound::UpdatePeerId, outbound::UpdateTesselId): no daemon
      // client is wired in yet, so nothing is copied.
      [] {},
      // The owner bucket's quota (outbound::SetQuotaBytes at minerPool.miner_add): no quota
      // client is wired in yet, so no quota is set and none is claimed.
      [](int64_t, std::string_view, std::string_view) -> Status {
        return Fail(ErrorKind::kUnavailable, "no S3 quota client");
      },
      LifecycleHooksOf(app)};
}

storage::ResetDeps ResetDepsOf(App& app) {
  return storage::ResetDeps{{app.platform, *app.zconfig}, *app.db, LifecycleHooksOf(app)};
}

}  // namespace keelbox::app
