#include "app/pending_steps.h"

#include "app/cloud.h"
#include "outbound/sync_tessel.h"

namespace keelbox::app {

void ProcessPendingStakeSyncAtStart(App&) {}
void CreateOrUpdateWalletAccount(App&) {}
void CheckNetworkAtStart(App&) {}
void SyncTesselForced(App& app) {
  outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncForce);
}

void DeployCyfs(App&) {}
void ResetStorage(App&) {}
void DeleteMinerTask(App&) {}
void SyncTessel(App& app) { outbound::SyncTessel(CloudSyncDeps(app), outbound::kSyncPeriodic); }
void SyncWifi(App& app) { outbound::SyncWifi(CloudSyncDeps(app)); }
void DeploySvc(App&) {}
void DeleteDataFun(App&) {}
void DeployApp(App&) {}
void OperApp(App&) {}
void JoinMp(App&) {}
void ProcessPendingStakeSync(App&) {}
void SetWifi(App&) {}
void UpdateAp(App&) {}
void AnnounceOwner(App&) {}

void StartWorker(App&) {}
void ShutdownWorker(App&) {}
void InitEvent(App&) {}

Status ValidateMinerStake(App&, std::string_view) { return {}; }
Status DeleteMiner(App&, std::string_view, std::string_view, std::string_view) {
  return Fail(ErrorKind::kUnavailable, "mining pool removal is not available");
}
void SubscribeFriends(App&, std::string_view) {}
void UnsubscribeFriends(App&, std::string_view) {}
void GetHcInfo(App&, std::string_view, std::string_view) {}
std::string GetHcIp(App&, std::string_view) { return {}; }
void UpdateHcEntityIp(App&, std::string_view) {}
Status UpdateHcEntityBind(App&, bool) { return {}; }
void CreateOrUpdateWalletAccount(App&, std::string_view, std::string_view) {}

}  // namespace keelbox::app
