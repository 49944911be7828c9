#include "app/cloud.h"

#include <memory>

#include "app/app.h"
#include "app/pending_steps.h"
#include "outbound/cloud_http.h"
#include "outbound/storage_daemon.h"

namespace keelbox::app {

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

namespace {

outbound::IdSyncDeps IdSyncDepsOf(App& app) {
  return outbound::IdSyncDeps{*app.db, *app.zconfig, app.platform.paths, *app.storage_daemon};
}

}  // namespace

jobs::SyncTesselDeps CloudSyncDeps(App& app) {
  return jobs::SyncTesselDeps{
      .platform = app.platform,
      .db = *app.db,
      .zconfig = *app.zconfig,
      .cloud = *app.cloud,
      .update_tessel_id = [&app] { outbound::UpdateTesselId(IdSyncDepsOf(app)); },
      .update_peer_id = [&app] { outbound::UpdatePeerId(IdSyncDepsOf(app)); },
      .get_file_info =
          [&app](std::span<const std::string> ids) { return app.storage_daemon->GetFileInfo(ids); },
  };
}

api::v1::BindHooks BindHooksOf(App& app) {
  return api::v1::BindHooks{
      .validate_miner_stake = [&app](std::string_view id) { return ValidateMinerStake(app, id); },
      .delete_miner = [&app](std::string_view addr, std::string_view id,
                             std::string_view name) { return DeleteMiner(app, addr, id, name); },
      .announce_owner = [&app] { AnnounceOwner(app); },
      .subscribe_friends = [&app](std::string_view topic) { SubscribeFriends(app, topic); },
      .unsubscribe_friends = [&app](std::string_view topic) { UnsubscribeFriends(app, topic); },
      .get_hc_info = [&app](std::string_view first,
                            std::string_view uuid) { GetHcInfo(app, first, uuid); },
      .get_hc_ip = [&app](std::string_view id) { return GetHcIp(app, id); },
      .update_hc_entity_ip = [&app](std::string_view ip) { UpdateHcEntityIp(app, ip); },
      .update_hc_entity_bind = [&app](bool bind) { return UpdateHcEntityBind(app, bind); },
      .create_or_update_wallet_account =
          [&app](std::string_view type, std::string_view status) {
            CreateOrUpdateWalletAccount(app, type, status);
          },
  };
}

}  // namespace keelbox::app
