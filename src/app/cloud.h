#pragma once

// The App's wiring of the cloud clients: the clients themselves, the synchronisation's deps and
// the steps binding and unbinding call into other subsystems.

#include <string_view>

#include "api/v1/bind_hooks.h"
#include "outbound/sync_tessel.h"

namespace keelbox::app {

struct App;

// Makes app.cloud_http and app.cloud; the device configuration must be loaded.
void MakeCloudClients(App& app);
// The synchronisation's deps on the App (MakeCloudClients has run).
outbound::SyncTesselDeps CloudSyncDeps(App& app);
// The bind and unbind steps of other subsystems, bound to the App.
api::v1::BindHooks BindHooksOf(App& app);

// For the jobs of other subsystems: one synchronisation pass with a task word
// (outbound::kSyncActivation after the storage stack was activated), and the report of one app
// order (its error is logged by the request).
void SyncTesselNow(App& app, std::string_view task);
void ReportAppOrder(App& app, std::string_view name, std::string_view version,
                    std::string_view state, std::string_view order_id);

}  // namespace keelbox::app
