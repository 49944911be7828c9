#pragma once

// The calls that must cross upward out of a lower subsystem: the storage jobs' cloud reports
// and pool removals, the Wi-Fi job's report, and the steps of binding and unbinding. A hook
// holds references to the parts it calls; they must outlive it.

#include "api/v1/bind_hooks.h"
#include "device/wifi_service.h"
#include "mining/mining_deps.h"
#include "jobs/cloud_sync.h"
#include "storage/lifecycle_hooks.h"

namespace keelbox::app {

struct App;

storage::LifecycleHooks LifecycleHooksOf(const outbound::CloudDeps& cloud,
                                         const jobs::SyncTesselDeps& cloud_sync,
                                         const mining::MiningDeps& mining);
// The Wi-Fi and access-point state reported to the device cloud.
device::WifiReport WifiReportOf(const outbound::CloudDeps& cloud);
// Reads app.deps when a step is called (MakeDeps has run by then).
api::v1::BindHooks BindHooksOf(App& app);

}  // namespace keelbox::app
