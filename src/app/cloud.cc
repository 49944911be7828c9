/*
 * Makes the App's cloud clients and gathers its parts into the dependency structs that the
 * synchronisation and the bind routes take. The transport comes first, then app.cloud, which the
 * other two functions dereference. Those build a fresh struct at each call, so the App pointers
 * they read must be set beforehand.
 */
#include "app/cloud.h"

#include <memory>

#include "app/app.h"
#include "app/mining_jobs.h"
#include "app/remote_steps.h"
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

// The callbacks capture the App by reference and look up its parts when called, so the App must
// outlive the returned struct.
outbound::SyncTesselDeps CloudSyncDeps(App& app) {
  return outbound::SyncTesselDeps{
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

// The null conf leaves the wallet deps without the storage configuration that the bring-up step in
// remote_steps.cc passes.
api::v1::BindDeps BindDepsOf(App& app) {
  return api::v1::BindDeps{app.platform,
                           *app.zconfig,
                           *app.cloud,
                           MiningDepsOf(app),
                           app.mqtt,
                           HcDepsOf(app),
                           WalletAccountDepsOf(app, nullptr)};
}

}  // namespace keelbox::app
