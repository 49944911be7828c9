#include "app/pending_steps.h"

#include "app/app.h"
#include "app/cloud.h"
#include "outbound/device_cloud_client.h"
#include "outbound/sync_tessel.h"

namespace keelbox::app {

void ProcessPendingStakeSyncAtStart(App&) {}
void CheckNetworkAtStart(App&) {}
void SyncTesselForced(App& app) { outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncForce); }

void DeployCyfs(App&) {}
void DeleteMinerTask(App&) {}
void SyncTessel(App& app) { outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncPeriodic); }
void SyncWifi(App& app) { outbound::SyncWifi(CloudSyncDeps(app)); }
void DeployApp(App&) {}
void OperApp(App&) {}
void JoinMp(App&) {}
void ProcessPendingStakeSync(App&) {}
void SetWifi(App&) {}
void UpdateAp(App&) {}

void SyncTessel(App& app, std::string_view mode) { outbound::SyncTessel(CloudSyncDeps(app), mode); }
void SyncAppSoftData(App& app, std::string_view name, std::string_view version,
                     std::string_view state, std::string_view order_id) {
  // Its error is logged by the request; an app order report is retried by the next sync.
  (void)outbound::SyncAppSoftData(*app.cloud, name, version, state, order_id);
}
Status DeleteMiner(App&, std::string_view, std::string_view, std::string_view) {
  // Reporting success would mark the registration deleted while the pool still holds the share.
  return Fail(ErrorKind::kUnavailable, "no mining-pool client: the share cannot be taken back");
}
void UninstallIpfs(App&) {}
void UninstallCbs(App&) {}
void UninstallCyfs(App&) {}
void InitCyfs(App&) {}
bool UpdateAppConf(App&, std::string_view, std::string_view, std::string_view, std::string_view) {
  return true;
}
std::pair<std::string, std::string> QbittorrentLogin(App&) { return {"admin", ""}; }

void StartWorker(App&) {}
void ShutdownWorker(App&) {}

Status ValidateMinerStake(App&, std::string_view) { return {}; }

}  // namespace keelbox::app
