/*
 * Runs one synchronisation pass by filling a single SyncItem step by step and then sending it. The
 * order matters: CollectBuckets reads the svc_state that CollectService stored, EnsureVersionRow
 * needs its version, and ReportApps needs the order id from CollectDeviceRecord. With several
 * device records, the last one's fields stand in the report.
 */
#include "jobs/cloud_sync.h"

#include "core/log.h"
#include "device/device_type.h"
#include "jobs/cloud_sync_collect.h"
#include "jobs/cloud_sync_report.h"
#include "zconfig.pb.h"

namespace keelbox::jobs {

namespace {

constexpr std::string_view kWifiMode = "wifi";

}  // namespace

void SyncTessel(const SyncTesselDeps& deps, std::string_view task) {
  db::Db& db = deps.db;
  if (!DeviceIsBound(db)) return;
  BringUpMissingDevice(deps);

  outbound::SyncItem item;
  CollectPool(db, item);
  item.task = task;
  CollectService(deps, item);
  const BucketFiles files = CollectBuckets(deps, item);
  CollectEmail(db, item);
  // Runs before the device records are read, so that they already carry the daemon's peer id.
  deps.update_peer_id();

  bool ip_changed = false;
  if (auto crests = db.Find<db::CrestEntity>()) {
    for (const db::CrestEntity& crest : *crests) {
      // The call stands left of ||, so an earlier true does not skip a later record.
      ip_changed = CollectDeviceRecord(deps, crest, task, item) || ip_changed;
      if (crest.network_mode == kWifiMode) ReportDeviceWifi(deps.cloud, crest);
    }
  } else {
    log::Error("Failed to query CrestEntity: ", crests.error());
  }

  EnsureVersionRow(db, item.version);
  CollectFileSums(files, item);
  CollectWallet(db, item);
  CollectMpdVersion(db, deps.platform.runner, item);

  ReportDeviceState(deps.cloud, item);
  ReportApps(deps.cloud, db, item.order_id);
  if (deps.zconfig.deploy().device_type() == device::kTypeCrestio) {
    ReportToPlatform(deps.cloud, item, ip_changed);
  }
}

void SyncWifi(const SyncTesselDeps& deps) {
  auto crests = deps.db.Find<db::CrestEntity>("network_mode=?", {kWifiMode});
  if (!crests) {
    log::Error("Failed to query CrestEntity: ", crests.error());
    return;
  }
  for (const db::CrestEntity& crest : *crests) ReportDeviceWifi(deps.cloud, crest);
}

}  // namespace keelbox::jobs
