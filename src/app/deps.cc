#include "app/deps.h"

#include <memory>
#include <string>

#include "addons/ood_client.h"
#include "app/app.h"
#include "app/hooks.h"
#include "db/states.h"
#include "outbound/cloud_http.h"
#include "outbound/s3_quota.h"
#include "zconfig.pb.h"

namespace keelbox::app {

namespace {

std::string KeystoreDir(const core::Platform& p) {
  return p.paths.Resolve(p.env.home + "/" + std::string(wallet::kKeystoreDirName));
}

}  // namespace

Deps::Deps(App& app)
    : hc{*app.db, *app.cloud, app.platform.http, app.platform.env.hc_directory_url},
      conf{{app.platform, *app.zconfig},
           *app.db,
           app.mpd_conf_lock,
           [this](std::string_view id) { return outbound::GetHcIp(hc, id); }},
      ids{*app.db, *app.zconfig, app.platform.paths, *app.storage_daemon},
      cloud_sync{
          .platform = app.platform,
          .db = *app.db,
          .zconfig = *app.zconfig,
          .cloud = *app.cloud,
          .update_tessel_id = [this] { outbound::UpdateTesselId(ids); },
          .update_peer_id = [this] { outbound::UpdatePeerId(ids); },
          .get_file_info =
              [&app](std::span<const std::string> wanted) {
                return app.storage_daemon->GetFileInfo(wanted);
              },
      },
      mining{conf, *app.cloud, *app.storage_daemon, app.share_lock},
      share_expiry{conf, *app.storage_daemon},
      deploy{conf,
             [this] {
               outbound::UpdatePeerId(ids);
               outbound::UpdateTesselId(ids);
             },
             // The owner bucket's hard quota, on the storage endpoint of minerPool.miner_add (no
             // TLS).
             [&app](int64_t bytes, std::string_view access_key, std::string_view secret_key) {
               return outbound::SetQuotaBytes(
                   app.platform.http, app.platform.clock, app.zconfig->minerpool().miner_add(),
                   access_key, secret_key, /*use_tls=*/false, bytes, db::kOwnerBucket);
             },
             LifecycleHooksOf(*app.cloud, cloud_sync, mining)},
      reset{conf.box, *app.db, LifecycleHooksOf(*app.cloud, cloud_sync, mining)},
      app_jobs{conf, LifecycleHooksOf(*app.cloud, cloud_sync, mining).sync_app_soft_data},
      cyfs{conf, *app.ood},
      wifi{{app.platform, *app.db, *app.zconfig}, WifiReportOf(*app.cloud)},
      wallet{*app.db, app.platform.clock, KeystoreDir(app.platform), {}, &conf} {}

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

void MakeDeps(App& app) { app.deps = std::make_unique<Deps>(app); }

}  // namespace keelbox::app
