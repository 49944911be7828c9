/*
 * Builds the dependency structs once from the App's parts and ties them together with callbacks.
 * Later members are made from earlier ones: conf feeds mining, deploy, reset and others, while the
 * lifecycle hooks refer to cloud_sync and mining. Callbacks that capture this or a member may run
 * long after construction, so the object must stay at its address.
 */
#include "app/deps.h"

#include <memory>
#include <string>

#include "addons/ood_client.h"
#include "app/hooks.h"
#include "db/states.h"
#include "outbound/s3_quota.h"
#include "zconfig.pb.h"

namespace keelbox::app {

namespace {

std::string KeystoreDir(const core::Platform& p) {
  return p.paths.Resolve(p.env.home + "/" + std::string(wallet::kKeystoreDirName));
}

}  // namespace

// Members are initialised in the order the struct declares them, whatever the order written here,
// so moving a declaration can make one member read another that does not exist yet.
Deps::Deps(const Parts& p)
    : hc{p.db, p.cloud, p.platform.http, p.platform.env.hc_directory_url},
      conf{{p.platform, p.zconfig},
           p.db,
           p.mpd_conf_lock,
           [this](std::string_view id) { return outbound::GetHcIp(hc, id); }},
      ids{p.db, p.zconfig, p.platform.paths, p.storage_daemon},
      cloud_sync{
          .platform = p.platform,
          .db = p.db,
          .zconfig = p.zconfig,
          .cloud = p.cloud,
          .update_tessel_id = [this] { outbound::UpdateTesselId(ids); },
          .update_peer_id = [this] { outbound::UpdatePeerId(ids); },
          .get_file_info =
              [&daemon = p.storage_daemon](std::span<const std::string> wanted) {
                // daemon refers to the StorageDaemon itself and not to the Parts, which is a
                // temporary in MakeDeps and gone by the time this runs.
                return daemon.GetFileInfo(wanted);
              },
      },
      mining{conf, p.cloud, p.storage_daemon, p.share_lock},
      share_expiry{conf, p.storage_daemon},
      deploy{conf,
             [this] {
               outbound::UpdatePeerId(ids);
               outbound::UpdateTesselId(ids);
             },
             // The owner bucket's hard quota, on the storage endpoint of minerPool.miner_add (no
             // TLS).
             [&box = conf.box](int64_t bytes, std::string_view access_key,
                               std::string_view secret_key) {
               return outbound::SetQuotaBytes(
                   box.http, box.clock, box.zconfig.minerpool().miner_add(), access_key, secret_key,
                   /*use_tls=*/false, bytes, db::kOwnerBucket);
             },
             LifecycleHooksOf(p.cloud, cloud_sync, mining)},
      reset{conf.box, p.db, LifecycleHooksOf(p.cloud, cloud_sync, mining)},
      app_jobs{conf, LifecycleHooksOf(p.cloud, cloud_sync, mining).sync_app_soft_data},
      cyfs{conf, p.ood},
      wifi{{p.platform, p.db, p.zconfig}, WifiReportOf(p.cloud)},
      wallet{p.db, p.platform.clock, KeystoreDir(p.platform), {}, &conf} {}

}  // namespace keelbox::app
