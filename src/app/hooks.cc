#include "app/hooks.h"

#include "app/app.h"
#include "app/deps.h"
#include "core/log.h"
#include "mining/pool_client.h"
#include "mining/stake_sync.h"
#include "outbound/cloud_http.h"
#include "outbound/device_cloud_client.h"
#include "remote/friends.h"
#include "remote/mqtt_start.h"

namespace keelbox::app {

storage::LifecycleHooks LifecycleHooksOf(const outbound::CloudDeps& cloud,
                                         const jobs::SyncTesselDeps& cloud_sync,
                                         const mining::MiningDeps& mining) {
  return storage::LifecycleHooks{
      .sync_tessel =
          [&cloud_sync](std::string_view mode) { jobs::SyncTessel(cloud_sync, mode); },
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

api::v1::BindHooks BindHooksOf(App& app) {
  return api::v1::BindHooks{
      .validate_miner_stake =
          [&app](std::string_view id) { return mining::ValidateMinerStake(app.deps->mining, id); },
      .delete_miner =
          [&app](std::string_view addr, std::string_view id, std::string_view name) {
            return mining::DeleteMiner(app.deps->mining, addr, id, name);
          },
      .announce_owner = [&app] { remote::AnnounceOwner(*app.db, app.mqtt); },
      .subscribe_friends =
          [&app](std::string_view topic) { remote::SubscribeFriends(*app.db, app.mqtt, topic); },
      .unsubscribe_friends = [&app](std::string_view topic) { app.mqtt.Unsubscribe(topic); },
      .get_hc_info =
          [&app](std::string_view first, std::string_view uuid) {
            (void)outbound::GetHcInfo(app.deps->hc, first, uuid);  // logged there
          },
      .get_hc_ip =
          [&app](std::string_view id) { return outbound::GetHcIp(app.deps->hc, id).value_or(""); },
      .update_hc_entity_ip =
          [&app](std::string_view ip) {
            if (auto st = outbound::UpdateHcEntityIp(*app.db, ip); !st) {
              log::Errorf("Failed to update hc ip: %v", st.error());
            }
          },
      .update_hc_entity_bind =
          [&app](bool bind) { return outbound::UpdateHcEntityBind(*app.db, bind); },
      .create_or_update_wallet_account =
          [&app](std::string_view type, std::string_view status) {
            if (auto st = wallet::CreateOrUpdateWalletAccount(app.deps->wallet, type, status);
                !st) {
              log::Errorf("Failed to create or update wallet account: %v", st.error());
            }
          },
  };
}

}  // namespace keelbox::app
