/*
 * Gives callers that hold just an App a plain function for each job or call into another
 * subsystem. Most of them build a dependency struct from the App at the time of the call and pass
 * it straight on, so nothing is kept here between calls. The cloud clients and the storage daemon
 * client must exist before the mining and synchronisation steps run. UpdateAppConf has a step of
 * its own, as it first fetches a secret for aria2.
 */
#include "app/pending_steps.h"

#include "app/app.h"
#include "app/cloud.h"
#include "app/mining_jobs.h"
#include "mining/join_mp.h"
#include "mining/miner_removal.h"
#include "mining/pool_client.h"
#include "mining/stake_sync.h"
#include "outbound/device_cloud_client.h"
#include "outbound/sync_tessel.h"
#include "app/storage_jobs.h"
#include "core/log.h"
#include "storage/app_conf.h"
#include "storage/app_jobs.h"
#include "storage/app_secrets.h"

namespace keelbox::app {

// Same work as the loop's ProcessPendingStakeSync, but with force set.
void ProcessPendingStakeSyncAtStart(App& app) {
  mining::ProcessPendingStakeSync(MiningDepsOf(app), /*force=*/true);
}
void SyncTesselForced(App& app) { outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncForce); }

void DeleteMinerTask(App& app) { mining::DeleteMinerTask(MiningDepsOf(app)); }
void SyncTessel(App& app) { outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncPeriodic); }
void SyncWifi(App& app) { outbound::SyncWifi(CloudSyncDeps(app)); }
void JoinMp(App& app) { mining::JoinMp(MiningDepsOf(app)); }
void ProcessPendingStakeSync(App& app) {
  mining::ProcessPendingStakeSync(MiningDepsOf(app), /*force=*/false);
}
void DeployApp(App& app) { storage::DeployApp(AppJobDepsOf(app)).Run(); }
void OperApp(App& app) { storage::OperApp(AppJobDepsOf(app)).Run(); }

// Here the caller chooses the mode; the loop's overload fixes it to periodic.
void SyncTessel(App& app, std::string_view mode) { outbound::SyncTessel(CloudSyncDeps(app), mode); }
void SyncAppSoftData(App& app, std::string_view name, std::string_view version,
                     std::string_view state, std::string_view order_id) {
  // Its error is logged by the request; an app order report is retried by the next sync.
  (void)outbound::SyncAppSoftData(*app.cloud, name, version, state, order_id);
}
// Unlike the soft data report above, the status goes back to the caller.
Status DeleteMiner(App& app, std::string_view pool_addr, std::string_view device_id,
                   std::string_view pool_name) {
  return mining::DeleteMiner(MiningDepsOf(app), pool_addr, device_id, pool_name);
}
bool UpdateAppConf(App& app, std::string_view name, std::string_view user,
                   std::string_view password, std::string_view address) {
  // Stays empty for every name but aria2, so other apps are passed on without a drawn secret.
  std::string secret;
  if (name == "aria2") {
    auto drawn = storage::DrawnCredential(*app.db, storage::kAria2Secret);
    // Returning here leaves aria2 unregistered rather than registering it with an empty secret.
    if (!drawn) {
      log::Errorf("read the aria2 secret failed: %s", drawn.error());
      return false;
    }
    secret = std::move(*drawn);
  }
  return storage::UpdateAppConf(ConfDepsOf(app), secret, name, password, user, address);
}
std::pair<std::string, std::string> QbittorrentLogin(App& app) {
  return storage::QbittorrentLogin(*app.db);
}

}  // namespace keelbox::app
