/*
 * Binds the Wi-Fi service of the device layer to the App: each step builds fresh dependencies,
 * whose report callback forwards the Wi-Fi state to the device cloud.
 */
#include "app/wifi_steps.h"

#include "app/app.h"
#include "outbound/cloud_http.h"
#include "outbound/device_cloud_client.h"

namespace keelbox::app {

device::WifiReport WifiReportOf(App& app) {
  return [&app](std::string_view device_id, std::string_view wifi_state, std::string_view ap_ssid,
                std::string_view ipaddr, std::string_view network_mode) {
    // Checked at each report, not when the callback is made, so a cloud client set up later is
    // still used; until then reports are dropped.
    if (!app.cloud) return;
    // Its error is logged by the request; the next run of the task reports again.
    (void)outbound::SyncDeviceWifi(*app.cloud, device_id, wifi_state, ap_ssid, ipaddr,
                                   network_mode);
  };
}

device::WifiDeps WifiDepsOf(App& app) {
  return device::WifiDeps{{app.platform, *app.db, *app.zconfig}, WifiReportOf(app)};
}

void CheckNetworkAtStart(App& app) { device::CheckNetworkAtStart(WifiDepsOf(app)); }
void SetWifi(App& app) { device::SetWifi(WifiDepsOf(app)); }
void UpdateAp(App& app) { device::UpdateAp(WifiDepsOf(app)); }

}  // namespace keelbox::app
