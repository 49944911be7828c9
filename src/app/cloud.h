#pragma once

// The App's wiring of the cloud clients: the clients themselves, the synchronisation's deps and
// the deps of binding and unbinding.

#include "api/v1/bind_deps.h"
#include "outbound/sync_tessel.h"

namespace keelbox::app {

struct App;

// Makes app.cloud_http and app.cloud; the device configuration must be loaded.
void MakeCloudClients(App& app);
// The synchronisation's deps on the App (MakeCloudClients has run).
outbound::SyncTesselDeps CloudSyncDeps(App& app);
// What the bind and unbind routes read, on the App's parts (the storage daemon client and the
// cloud clients exist).
api::v1::BindDeps BindDepsOf(App& app);

}  // namespace keelbox::app
