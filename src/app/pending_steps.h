#pragma once

// Start-up steps and loop jobs whose subsystems are still to be built. Each is called from its
// place in the start-up order or the loop table, and does nothing (and claims nothing) until its
// subsystem replaces it.

namespace keelbox::app {

struct App;

// Device bring-up.
void ProcessPendingStakeSyncAtStart(App& app);  // stakes not yet reported
void CreateOrUpdateWalletAccount(App& app);     // device wallet ("eth", "created")
void CheckNetworkAtStart(App& app);             // network check, access point when offline
void SyncTesselForced(App& app);                // one forced cloud synchronisation

// Loop jobs.
void DeployCyfs(App& app);
void ResetStorage(App& app);
void DeleteMinerTask(App& app);
void SyncTessel(App& app);
void SyncWifi(App& app);
void DeploySvc(App& app);
void DeleteDataFun(App& app);
void DeployApp(App& app);
void OperApp(App& app);
void JoinMp(App& app);
void ProcessPendingStakeSync(App& app);
void SetWifi(App& app);
void UpdateAp(App& app);
void AnnounceOwner(App& app);

// Remote control.
void StartWorker(App& app);     // task-queue worker (deploy.redis)
void ShutdownWorker(App& app);  // stops it in the shutdown routine
void InitEvent(App& app);       // MQTT link and owner announcements (broker.enable)

}  // namespace keelbox::app
