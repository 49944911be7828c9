/*
 * Collects the device's state from the database, the configuration and the network into one
 * SyncItem and sends it to the device cloud. SyncTessel does this in a fixed order, because later
 * steps use fields filled by earlier ones: the service state decides whether file counts are
 * fetched, and the device rows supply the order id for the app reports. Most failed lookups are
 * logged or passed over and leave their fields at the defaults, so a partial report still goes
 * out. On the way it also repairs local rows, such as a missing service version. SyncWifi sends
 * just the wireless state, and GetSingleDeviceID reads the id from the first device row.
 */
#include "outbound/sync_tessel.h"

#include <string>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "db/states.h"
#include "device/device_type.h"
#include "device/identity.h"
#include "device/network.h"
#include "outbound/device_cloud_client.h"
#include "outbound/platform_client.h"
#include "storage/current_version.h"
#include "storage/mpd_version.h"
#include "zconfig.pb.h"

namespace keelbox::outbound {

namespace {

using db::kOwnerBucket;
using db::kShareBucket1;
// Used both to select the wallet row and as the version reported with its address, so the two
// cannot differ.
constexpr std::string_view kWalletVersion = "2.0";
constexpr std::string_view kWifiMode = "wifi";

struct FileSums {
  int64_t count = 0;
  int64_t total = 0;
};

bool StackDeployed(std::string_view svc_state) { return db::IsDeployed(svc_state); }

// The file statistics of one bucket's space, written into that bucket's rows.
FileSums BucketStats(const SyncTesselDeps& deps, const std::string& tessel_id) {
  // The sums stay zero when the lookup fails or answers with no value, and the bucket's stored
  // counts are then left untouched.
  FileSums sums;
  // The span views the caller's string as a list of one without copying it, so it must not be kept
  // beyond the lifetime of that string.
  auto info = deps.get_file_info(std::span<const std::string>(&tessel_id, 1));
  if (!info) {
    log::Errorf("get file info failed: %s", info.error());
    return sums;
  }
  if (!info->has_value()) return sums;
  // Groups with count 2, total 10 and count 3, total 5 give a count of 5 and a total of 15; the
  // row then gets file_count 15 and file_total 5.
  for (const FileCount& group : **info) {
    sums.count += group.count;
    sums.total += group.total;
  }
  // The bucket's file_count holds the sum of the totals, file_total the sum of the counts.
  if (auto st = deps.db.UpdateColumns<db::StorageAccessInfoEntity>(
          {{"file_count", sums.total}, {"file_total", sums.count}}, "tessel_id=?", {tessel_id});
      !st) {
    log::Errorf("Update CrestEntity OrderId failed:%s", st.error());
  }
  return sums;
}

bool IsModel(std::string_view type) {
  return type == device::kTypeCrestio || type == device::kTypeCrest;
}

}  // namespace

// Runs one full pass. It stops early only when there is no account row, the account query fails or
// the account is not bound; past that point every step is attempted. The task text is passed on in
// the report, and kSyncForce also makes the address count as changed.
void SyncTessel(const SyncTesselDeps& deps, std::string_view task) {
  db::Db& db = deps.db;
  const core::Platform& p = deps.platform;

  auto account = db.First<db::AccountEntity>();
  if (!account) {
    // A missing account is a normal state and ends the pass quietly; only a real query failure is
    // logged.
    if (!account.error().Is(ErrorKind::kNotFound)) {
      log::Error("Failed to query AccountEntity information: ", account.error());
    }
    return;
  }
  if (!account->bind) return;

  const std::string& deploy_type = deps.zconfig.deploy().device_type();
  // Must come before the device rows are read further down, so that the report is built from what
  // this call leaves in the database.
  if (IsModel(deploy_type)) device::InitCrestDb({p, db, deps.zconfig});

  SyncItem item;
  // In SQL a comparison with NULL is not true, so rows whose columns were never set need their own
  // IS NULL tests to be matched.
  if (auto pool = db.First<db::MinerRegisterEntity>(
          "(is_delete IS NULL OR is_delete = ?) AND (status = ? OR status IS NULL)",
          {int64_t{0}, "finish"})) {
    item.miner_pool_name = pool->miner_pool_name;
  } else if (!pool.error().Is(ErrorKind::kNotFound)) {
    log::Error("Query miner number failed, err is ", pool.error());
  }
  auto stakes = db.Count<db::MinerRegisterEntity>(
      "(is_delete IS NULL OR is_delete = ?) AND is_stake = ?", {int64_t{0}, true});
  // A failed count reports no stake, the same as a count of zero.
  item.stake = stakes && *stakes >= 1;
  item.task = task;

  if (auto service = db.First<db::ServiceEntity>()) {
    item.service = ServiceStatesOf(*service);
    item.cbs_token = service->cbs_token;
    item.svc_state = service->svc_state;
    item.version = service->version;
    // An empty version is filled from the installed one and written back by row id, so later
    // passes find it in the row.
    if (item.version.empty()) {
      item.version = storage::GetCurrentVersion(p.paths);
      if (auto st = db.UpdateColumns<db::ServiceEntity>({{"version", item.version}}, "id=?",
                                                        {service->id});
          !st) {
        log::Error("Failed to change service version info", st.error());
      }
    }
  } else {
    item.version = storage::GetCurrentVersion(p.paths);
    // A row is created only when the query proved there is none. After any other error a row may
    // well exist, and creating one could duplicate it.
    if (service.error().Is(ErrorKind::kNotFound)) {
      db::ServiceEntity created;
      created.version = item.version;
      if (auto st = db.Create(created); !st) {
        log::Error("service creation version failed", st.error());
      }
    } else {
      log::Error("query ServiceEntity information: ", service.error());
    }
  }

  FileSums mine;
  FileSums shared;
  if (auto buckets = db.Find<db::StorageAccessInfoEntity>()) {
    // Relies on the service step above having filled svc_state; without a service row it still has
    // its default value.
    const bool deployed = StackDeployed(item.svc_state);
    // The daemon fills missing ids for the next pass (once: it fills every space); this pass
    // goes on without them.
    bool ids_asked = false;
    // The flag is local to this pass, so two buckets without ids cause a single request, and the
    // next pass may ask again.
    auto ask_ids = [&] {
      if (!ids_asked) deps.update_tessel_id();
      ids_asked = true;
    };
    for (const db::StorageAccessInfoEntity& bucket : *buckets) {
      if (bucket.bucket == kOwnerBucket) {
        item.tessel_token = bucket.token_key;
        item.tessel_id = bucket.tessel_id;
        if (bucket.tessel_id.empty()) ask_ids();
        if (deployed) mine = BucketStats(deps, bucket.tessel_id);
      } else if (bucket.bucket == kShareBucket1) {
        if (bucket.tessel_id.empty()) ask_ids();
        if (deployed) shared = BucketStats(deps, bucket.tessel_id);
      }
    }
  } else {
    log::Error("query StorageAccessInfoEntity information: ", buckets.error());
  }

  // The email comes from the last account row, whereas the bind test above looked at the first;
  // with a single account they are the same.
  if (auto last = db.Last<db::AccountEntity>()) item.email = last->email;

  // Placed before the device rows are read, so that a peer id stored by this call is already part
  // of this report.
  deps.update_peer_id();

  bool ip_changed = false;
  if (auto crests = db.Find<db::CrestEntity>()) {
    // Each row overwrites the item's fields, so with several rows the last one is reported. The
    // wireless state, by contrast, is sent for each matching row.
    for (db::CrestEntity& c : *crests) {
      item.device_id = c.device_id;
      item.ipaddress = c.ipaddress;
      item.device_name = c.device_name;
      item.init_device_name = c.init_device_name;
      item.peer_id = c.peer_id;
      item.domain = c.domain;
      item.full_domain_name = c.full_domain_name;
      item.manufacturer = c.manufacturer;
      item.baseboard = c.baseboard;
      item.product_name = c.product_name;
      item.mac_address = c.mac_address;
      item.is_diy = c.is_diy;
      item.system_disk_size = c.system_disk_size;
      item.data_disk_size = c.data_disk_size;
      item.baseboard_uuid = c.baseboard_uuid;
      auto current = device::GetClientIPAndMACWithRetry(p.net, p.clock);
      // A failed address lookup gives an empty string, which differs from any stored address and
      // so counts as a change.
      const std::string ip = current ? current->ip : std::string();
      if (ip != c.ipaddress || task == kSyncForce) ip_changed = true;
      item.order_id = device::DeviceOrderId(db, deps.zconfig, p.paths, c);
      item.rpc =
          c.rpc.empty() ? c.ipaddress + deps.zconfig.connstorage().storageserveraddress() : c.rpc;
      if (c.network_mode == kWifiMode) {
        (void)SyncDeviceWifi(deps.cloud, c.device_id, c.wifi_state, c.ap_ssid, c.ipaddress,
                             c.network_mode);
      }
    }
  } else {
    log::Error("Failed to query CrestEntity: ", crests.error());
  }

  // Adds a row for the reported version only when none is found; any other query error creates
  // nothing.
  if (auto version = db.First<db::VersionEntity>("version=?", {item.version});
      !version && version.error().Is(ErrorKind::kNotFound)) {
    db::VersionEntity created;
    created.version = item.version;
    if (auto st = db.Create(created); !st) log::Error("creation version failed", st.error());
  }

  // All four are zero when the services are not deployed, since the statistics were not fetched
  // then.
  item.my_file_count = mine.count;
  item.my_file_total = mine.total;
  item.share_file_count = shared.count;
  item.share_file_total = shared.total;

  if (auto wallet = db.First<db::CrestWalletEntity>("version = ?", {kWalletVersion})) {
    item.wallet_addr = wallet->wallet_addr;
    item.wallet_version = kWalletVersion;
  }

  if (auto mpd = storage::GetOrCreateMPDVersion(db, p.runner, storage::kMpdContainer, false)) {
    item.mpd_version = *mpd;
  } else {
    log::Errorf("get or create mpd version failed,err is %s", mpd.error());
  }

  (void)SyncTesselData(deps.cloud, item);

  // Runs after the device loop because each app is reported under the order id found there.
  if (auto apps = db.Find<db::AppEntity>()) {
    for (const db::AppEntity& app : *apps) {
      (void)SyncAppSoftData(deps.cloud, app.name, app.version, app.state, item.order_id);
    }
  }

  // Narrower than IsModel: a device of the other model type gets its database set up above but is
  // not bound here. The binding is repeated on every pass, while the detail is sent only after an
  // address change.
  if (deploy_type == device::kTypeCrestio) {
    if (ip_changed) (void)SyncCrestDetail(deps.cloud, item.device_id, item.ipaddress);
    if (auto st =
            BindTesselDataToZeph(deps.cloud, item.device_id, "", item.email, item.peer_id, "");
        !st) {
      log::Errorf("Failed to bind crest to zeph platform: %s", st.error());
    }
  }
}

void SyncWifi(const SyncTesselDeps& deps) {
  auto crests = deps.db.Find<db::CrestEntity>("network_mode=?", {kWifiMode});
  if (!crests) {
    log::Error("Failed to query CrestEntity: ", crests.error());
    return;
  }
  for (const db::CrestEntity& c : *crests) {
    (void)SyncDeviceWifi(deps.cloud, c.device_id, c.wifi_state, c.ap_ssid, c.ipaddress,
                         c.network_mode);
  }
}

Result<std::string> GetSingleDeviceID(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    // Keeps an empty table apart from a failing database, so callers can treat a device without a
    // row as a state of its own.
    if (crest.error().Is(ErrorKind::kNotFound)) {
      return Fail(ErrorKind::kNotFound, "no records found in CrestEntity");
    }
    return Fail(ErrorKind::kDatabase,
                core::Sprintf("error querying CrestEntity: %v", crest.error()));
  }
  return std::move(crest->device_id);
}

}  // namespace keelbox::outbound
