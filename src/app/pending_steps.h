#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// Start-up steps and loop jobs whose subsystems are still to be built. Each is called from its
// place in the start-up order or the loop table, and does nothing (and claims nothing) until its
// subsystem replaces it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/remote_steps.h"
#include "core/error.h"

namespace keelbox::app {

struct App;

// Device bring-up.
void ProcessPendingStakeSyncAtStart(App& app);  // stakes not yet reported
void CheckNetworkAtStart(App& app);             // network check, access point when offline
void SyncTesselForced(App& app);                // one forced cloud synchronisation

// Loop jobs.
void DeployCyfs(App& app);
void DeleteMinerTask(App& app);
void SyncTessel(App& app);  // the periodic cloud synchronisation
void SyncWifi(App& app);
void DeployApp(App& app);
void OperApp(App& app);
void JoinMp(App& app);
void ProcessPendingStakeSync(App& app);
void SetWifi(App& app);
void UpdateAp(App& app);

// Calls of the storage lifecycle jobs into other subsystems (storage::LifecycleHooks).
void SyncTessel(App& app, std::string_view mode);  // device report to the cloud
void SyncAppSoftData(App& app, std::string_view name, std::string_view version,
                     std::string_view state, std::string_view order_id);
// Fails: without a mining-pool client no share can be taken back, and the registration stays.
Status DeleteMiner(App& app, std::string_view pool_addr, std::string_view device_id,
                   std::string_view pool_name);
void UninstallIpfs(App& app);
void UninstallCbs(App& app);
void UninstallCyfs(App& app);
void InitCyfs(App& app);
// True: no app registration exists yet, so there is nothing to refuse.
bool UpdateAppConf(App& app, std::string_view name, std::string_view user,
                   std::string_view password, std::string_view address);
// The qBittorrent web user ("admin") and password (empty until the app catalogue draws one).
std::pair<std::string, std::string> QbittorrentLogin(App& app);

// Remote control.
void StartWorker(App& app);     // task-queue worker (deploy.redis)
void ShutdownWorker(App& app);  // stops it in the shutdown routine

// Steps of binding and unbinding (api::v1::BindHooks); DeleteMiner above is shared.
Status ValidateMinerStake(App& app, std::string_view device_id);

}  // namespace keelbox::app
