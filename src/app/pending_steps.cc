#include "app/pending_steps.h"

namespace keelbox::app {

void ProcessPendingStakeSyncAtStart(App&) {}
void CreateOrUpdateWalletAccount(App&) {}
void CheckNetworkAtStart(App&) {}
void SyncTesselForced(App&) {}

void DeployCyfs(App&) {}
void ResetStorage(App&) {}
void DeleteMinerTask(App&) {}
void SyncTessel(App&) {}
void SyncWifi(App&) {}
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

}  // namespace keelbox::app
