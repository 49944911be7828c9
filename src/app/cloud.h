#pragma once

// The App's wiring of the cloud clients: the clients themselves, the synchronisation's deps and
// the steps binding and unbinding call into other subsystems.

#include "api/v1/bind_hooks.h"
#include "jobs/cloud_sync.h"

namespace keelbox::app {

struct App;

// Makes app.cloud_http and app.cloud; the device configuration must be loaded.
void MakeCloudClients(App& app);
// The synchronisation's deps on the App (MakeCloudClients has run).
jobs::SyncTesselDeps CloudSyncDeps(App& app);
// The bind and unbind steps of other subsystems, bound to the App.
api::v1::BindHooks BindHooksOf(App& app);

}  // namespace keelbox::app
