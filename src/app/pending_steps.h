#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// Start-up steps and loop jobs whose subsystems are still to be built. Each is called from its
// place in the start-up order or the loop table, and does nothing (and claims nothing) until its
// subsystem replaces it.

namespace keelbox::app {

struct App;

// Device bring-up.
void ProcessPendingStakeSyncAtStart(App& app);  // stakes not yet reported
void CreateOrUpdateWalletAccount(App& app);     // device wallet ("eth", "created")
void CheckNetworkAtStart(App& app);             // network check, access point when offline
void SyncTesselForced(App& app);                // one forced cloud synchronisation (built)

// Loop jobs.
void DeployCyfs(App& app);
void ResetStorage(App& app);
void DeleteMinerTask(App& app);
void SyncTessel(App& app);  // built: the periodic cloud synchronisation
void SyncWifi(App& app);    // built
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

// Steps of binding and unbinding (api::v1::BindHooks).
Status ValidateMinerStake(App& app, std::string_view device_id);
// Refuses until pool removal is built: no pool may be counted as left that was not.
Status DeleteMiner(App& app, std::string_view pool_addr, std::string_view device_id,
                   std::string_view pool_name);
void SubscribeFriends(App& app, std::string_view topic);
void UnsubscribeFriends(App& app, std::string_view topic);
void GetHcInfo(App& app, std::string_view first, std::string_view user_uuid);
std::string GetHcIp(App& app, std::string_view device_id);
void UpdateHcEntityIp(App& app, std::string_view address);
Status UpdateHcEntityBind(App& app, bool bind);
void CreateOrUpdateWalletAccount(App& app, std::string_view wallet_type, std::string_view status);

}  // namespace keelbox::app
