#pragma once

// Start-up steps and loop jobs whose subsystems are still to be built. Each is called from its
// place in the start-up order or the loop table, and does nothing (and claims nothing) until its
// subsystem replaces it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace keelbox::app {

struct App;

// Device bring-up.
void ProcessPendingStakeSyncAtStart(App& app);  // stakes not yet reported
void CreateOrUpdateWalletAccount(App& app);     // device wallet ("eth", "created")
void SyncTesselForced(App& app);                // one forced cloud synchronisation

// Loop jobs.
void DeleteMinerTask(App& app);
void SyncTessel(App& app);  // the periodic cloud synchronisation
void SyncWifi(App& app);
void DeployApp(App& app);
void OperApp(App& app);
void JoinMp(App& app);
void ProcessPendingStakeSync(App& app);
void AnnounceOwner(App& app);

// Calls of the storage lifecycle jobs into other subsystems (storage::LifecycleHooks).
void SyncTessel(App& app, std::string_view mode);  // device report to the cloud
void SyncAppSoftData(App& app, std::string_view name, std::string_view version,
                     std::string_view state, std::string_view order_id);
// The pool-service removal request (an answer "Failed to find miner" is an error the callers
// accept as a removal).
Status DeleteMiner(App& app, std::string_view pool_addr, std::string_view device_id,
                   std::string_view pool_name);
// True: no app registration exists yet, so there is nothing to refuse.
bool UpdateAppConf(App& app, std::string_view name, std::string_view user,
                   std::string_view password, std::string_view address);
// The qBittorrent web user ("admin") and password (empty until the app catalogue draws one).
std::pair<std::string, std::string> QbittorrentLogin(App& app);

// Remote control (the task queue and its worker: app/remote_control.h).
void InitEvent(App& app);  // MQTT link and owner announcements (broker.enable)

// Steps of binding and unbinding (api::v1::BindHooks); DeleteMiner above is shared.
Status ValidateMinerStake(App& app, std::string_view device_id);
void SubscribeFriends(App& app, std::string_view topic);
void UnsubscribeFriends(App& app, std::string_view topic);
void GetHcInfo(App& app, std::string_view first, std::string_view user_uuid);
std::string GetHcIp(App& app, std::string_view device_id);
void UpdateHcEntityIp(App& app, std::string_view address);
Status UpdateHcEntityBind(App& app, bool bind);
void CreateOrUpdateWalletAccount(App& app, std::string_view wallet_type, std::string_view status);

}  // namespace keelbox::app
