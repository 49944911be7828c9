#pragma once

// The App's Wi-Fi and access-point steps: the change task and the watchdog of the loop table,
// and the network check at start-up.

#include "device/wifi_service.h"

namespace keelbox::app {

struct App;

// The Wi-Fi dependencies of the App; its reports go to the device cloud.
device::WifiDeps WifiDepsOf(App& app);
device::WifiReport WifiReportOf(App& app);

void CheckNetworkAtStart(App& app);  // network check, access point when offline
void SetWifi(App& app);              // the change task
void UpdateAp(App& app);             // the network watchdog

}  // namespace keelbox::app
