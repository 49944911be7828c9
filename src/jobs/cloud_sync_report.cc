/*
 * Hands collected values and database rows to the outbound request functions. Most results are
 * dropped because those requests log their own failures; only the binding's error is logged here.
 * ReportApps and ReportToPlatform rely on values collected earlier in the pass.
 */
#include "jobs/cloud_sync_report.h"

#include "core/log.h"
#include "outbound/platform_client.h"

namespace keelbox::jobs {

void ReportDeviceWifi(const outbound::CloudDeps& cloud, const db::CrestEntity& crest) {
  (void)outbound::SyncDeviceWifi(cloud, crest.device_id, crest.wifi_state, crest.ap_ssid,
                                 crest.ipaddress, crest.network_mode);
}

void ReportDeviceState(const outbound::CloudDeps& cloud, const outbound::SyncItem& item) {
  (void)outbound::SyncTesselData(cloud, item);
}

void ReportApps(const outbound::CloudDeps& cloud, db::Db& db, std::string_view order_id) {
  auto apps = db.Find<db::AppEntity>();
  // A failed query sends no app data and leaves no log entry here.
  if (!apps) return;
  for (const db::AppEntity& app : *apps) {
    (void)outbound::SyncAppSoftData(cloud, app.name, app.version, app.state, order_id);
  }
}

void ReportToPlatform(const outbound::CloudDeps& cloud, const outbound::SyncItem& item,
                      bool ip_changed) {
  // The address goes out only on a change, the binding below on each call.
  if (ip_changed) (void)outbound::SyncCrestDetail(cloud, item.device_id, item.ipaddress);
  if (auto st =
          outbound::BindTesselDataToZeph(cloud, item.device_id, "", item.email, item.peer_id, "");
      !st) {
    log::Errorf("Failed to bind crest to zeph platform: %s", st.error());
  }
}

}  // namespace keelbox::jobs
