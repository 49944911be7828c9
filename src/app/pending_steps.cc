#include "app/pending_steps.h"

namespace keelbox::app {

void ProcessPendingStakeSyncAtStart(App&) {}
void CreateOrUpdateWalletAccount(App&) {}
void CheckNetworkAtStart(App&) {}
void SyncTesselForced(App&) {}

void DeployCyfs(App&) {}
void DeleteMinerTask(App&) {}
void SyncTessel(App&) {}
void SyncWifi(App&) {}
void DeployApp(App&) {}
void OperApp(App&) {}
void JoinMp(App&) {}
void ProcessPendingStakeSync(App&) {}
void SetWifi(App&) {}
void UpdateAp(App&) {}
void AnnounceOwner(App&) {}

void SyncTessel(App&, std::string_view) {}
void SyncAppSoftData(App&, std::string_view, std::string_view, std::string_view, std::string_view) {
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
void InitEvent(App&) {}

}  // namespace keelbox::app
