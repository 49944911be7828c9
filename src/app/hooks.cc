#include "app/hooks.h"

#include "mining/pool_client.h"
#include "outbound/cloud_http.h"
#include "outbound/device_cloud_client.h"

namespace keelbox::app {

storage::LifecycleHooks LifecycleHooksOf(const outbound::CloudDeps& cloud,
                                         const jobs::SyncTesselDeps& cloud_sync,
                                         const mining::MiningDeps& mining) {
  return storage::LifecycleHooks{
      .sync_tessel = [&cloud_sync](std::string_view mode) { jobs::SyncTessel(cloud_sync, mode); },
      .sync_app_soft_data =
          [&cloud](std::string_view name, std::string_view version, std::string_view state,
                   std::string_view order_id) {
            // Its error is logged by the request; an app order report is retried by the next
            // sync.
            (void)outbound::SyncAppSoftData(cloud, name, version, state, order_id);
          },
      .delete_miner =
          [&mining](std::string_view pool_addr, std::string_view device_id,
                    std::string_view pool_name) {
            return mining::DeleteMiner(mining, pool_addr, device_id, pool_name);
          },
  };
}

device::WifiReport WifiReportOf(const outbound::CloudDeps& cloud) {
  return [&cloud](std::string_view device_id, std::string_view wifi_state, std::string_view ap_ssid,
                  std::string_view ipaddr, std::string_view network_mode) {
    // Its error is logged by the request; the next run of the task reports again.
    (void)outbound::SyncDeviceWifi(cloud, device_id, wifi_state, ap_ssid, ipaddr, network_mode);
  };
}

}  // namespace keelbox::app
