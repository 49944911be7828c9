#pragma once

// Start-up steps, loop jobs and the calls of one subsystem into another, as the App runs them:
// each is called from its place in the start-up order, the loop table or a hook table, and hands
// the App's parts to its subsystem. (The MQTT, head-controller and wallet steps are in
// remote_steps.h.)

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
void SyncTesselForced(App& app);                // one forced cloud synchronisation

// Loop jobs.
void DeleteMinerTask(App& app);
void SyncTessel(App& app);  // the periodic cloud synchronisation
void SyncWifi(App& app);
void DeployApp(App& app);
void OperApp(App& app);
void JoinMp(App& app);
void ProcessPendingStakeSync(App& app);

// Calls of the storage lifecycle jobs into other subsystems (storage::LifecycleHooks).
void SyncTessel(App& app, std::string_view mode);  // device report to the cloud
void SyncAppSoftData(App& app, std::string_view name, std::string_view version,
                     std::string_view state, std::string_view order_id);
// The pool-service removal request (an answer "Failed to find miner" is an error the callers
// accept as a removal).
Status DeleteMiner(App& app, std::string_view pool_addr, std::string_view device_id,
                   std::string_view pool_name);
// Registers an app with the storage daemon (aria2 with the device's drawn RPC secret).
bool UpdateAppConf(App& app, std::string_view name, std::string_view user,
                   std::string_view password, std::string_view address);
// The qBittorrent web user and password registered with the storage daemon.
std::pair<std::string, std::string> QbittorrentLogin(App& app);

}  // namespace keelbox::app
