#pragma once

// The calls that must cross upward out of a lower subsystem: the storage jobs' cloud reports
// and pool removals, and the Wi-Fi job's report. A hook holds references to the parts it
// calls; they must outlive it.

#include "device/wifi_service.h"
#include "jobs/cloud_sync.h"
#include "mining/mining_deps.h"
#include "storage/lifecycle_hooks.h"

namespace keelbox::app {

storage::LifecycleHooks LifecycleHooksOf(const outbound::CloudDeps& cloud,
                                         const jobs::SyncTesselDeps& cloud_sync,
                                         const mining::MiningDeps& mining);
// The Wi-Fi and access-point state reported to the device cloud.
device::WifiReport WifiReportOf(const outbound::CloudDeps& cloud);

}  // namespace keelbox::app
