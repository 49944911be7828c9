/*
 * Gathers the device's rows into the SyncItem that the caller passes from step to step, and stores
 * back values settled on the way. DeviceIsBound and BringUpMissingDevice work on the database
 * before there is an item. CollectBuckets returns its sums as BucketFiles, which CollectFileSums
 * later copies into the item. GetSingleDeviceID stands apart: it fills no report and returns its
 * error to the caller instead of logging it.
 */
#include "jobs/cloud_sync_collect.h"

#include <span>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "db/states.h"
#include "device/device_type.h"
#include "device/identity.h"
#include "device/network.h"
#include "storage/current_version.h"
#include "storage/mpd_version.h"
#include "zconfig.pb.h"

namespace keelbox::jobs {

namespace {

using db::kOwnerBucket;
using db::kShareBucket1;
constexpr std::string_view kWalletVersion = "2.0";

// Both types get the device bring-up; SyncTessel's platform report is for kTypeCrestio alone.
bool IsModel(std::string_view type) {
  return type == device::kTypeCrestio || type == device::kTypeCrest;
}

// The file statistics of one bucket's space, written into that bucket's rows.
FileSums BucketStats(const SyncTesselDeps& deps, const std::string& tessel_id) {
  FileSums sums;
  auto info = deps.get_file_info(std::span<const std::string>(&tessel_id, 1));
  if (!info) {
    log::Errorf("get file info failed: %s", info.error());
    return sums;
  }
  // No value means the daemon is not connected: the sums stay zero and the rows keep their earlier
  // statistics.
  if (!info->has_value()) return sums;
  // Groups with count 2, total 10 and count 3, total 20 give sums.count 5 and sums.total 30; the
  // rows then get file_count 30 and file_total 5.
  for (const outbound::FileCount& group : **info) {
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

}  // namespace

bool DeviceIsBound(db::Db& db) {
  auto account = db.First<db::AccountEntity>();
  if (!account) {
    // Having no account yet is an ordinary state, so only other errors are logged.
    if (!account.error().Is(ErrorKind::kNotFound)) {
      log::Error("Failed to query AccountEntity information: ", account.error());
    }
    return false;
  }
  return account->bind;
}

void BringUpMissingDevice(const SyncTesselDeps& deps) {
  if (!IsModel(deps.zconfig.deploy().device_type())) return;
  if (deps.db.First<db::CrestEntity>()) return;
  device::InitCrestDb({deps.platform, deps.db, deps.zconfig});
}

void CollectPool(db::Db& db, outbound::SyncItem& item) {
  // NULL has to be accepted by its own test, since a plain comparison with NULL never matches in
  // SQL.
  if (auto pool = db.First<db::MinerRegisterEntity>(
          "(is_delete IS NULL OR is_delete = ?) AND (status = ? OR status IS NULL)",
          {int64_t{0}, "finish"})) {
    item.miner_pool_name = pool->miner_pool_name;
  } else if (!pool.error().Is(ErrorKind::kNotFound)) {
    log::Error("Query miner number failed, err is ", pool.error());
  }
  auto stakes = db.Count<db::MinerRegisterEntity>(
      "(is_delete IS NULL OR is_delete = ?) AND is_stake = ?", {int64_t{0}, true});
  // A failed count gives false, the same as no stake.
  item.stake = stakes && *stakes >= 1;
}

void CollectService(const SyncTesselDeps& deps, outbound::SyncItem& item) {
  db::Db& db = deps.db;
  const core::Paths& paths = deps.platform.paths;
  auto service = db.First<db::ServiceEntity>();
  if (!service) {
    // Set before the errors are told apart, so the report gets the installed version whether the
    // row is missing or unreadable.
    item.version = storage::GetCurrentVersion(paths);
    // Only a missing row is created; doing so after another error could add a second one.
    if (service.error().Is(ErrorKind::kNotFound)) {
      db::ServiceEntity created;
      created.version = item.version;
      if (auto st = db.Create(created); !st) {
        log::Error("service creation version failed", st.error());
      }
    } else {
      log::Error("query ServiceEntity information: ", service.error());
    }
    return;
  }
  item.service = outbound::ServiceStatesOf(*service);
  item.cbs_token = service->cbs_token;
  item.svc_state = service->svc_state;
  item.version = service->version;
  // A stored version wins over the installed one; the steps below run only for a row that has
  // none.
  if (!item.version.empty()) return;
  item.version = storage::GetCurrentVersion(paths);
  if (auto st =
          db.UpdateColumns<db::ServiceEntity>({{"version", item.version}}, "id=?", {service->id});
      !st) {
    log::Error("Failed to change service version info", st.error());
  }
}

BucketFiles CollectBuckets(const SyncTesselDeps& deps, outbound::SyncItem& item) {
  BucketFiles files;
  auto buckets = deps.db.Find<db::StorageAccessInfoEntity>();
  if (!buckets) {
    log::Error("query StorageAccessInfoEntity information: ", buckets.error());
    return files;
  }
  // Depends on CollectService having filled this item. Before deployment no statistics are fetched
  // and the sums stay zero.
  const bool deployed = db::IsDeployed(item.svc_state);
  // The daemon fills missing ids for the next pass (once: it fills every space); this pass goes
  // on without them.
  bool ids_asked = false;
  auto ask_ids = [&] {
    if (!ids_asked) deps.update_tessel_id();
    ids_asked = true;
  };
  for (const db::StorageAccessInfoEntity& bucket : *buckets) {
    if (bucket.bucket == kOwnerBucket) {
      item.tessel_token = bucket.token_key;
      item.tessel_id = bucket.tessel_id;
      if (bucket.tessel_id.empty()) ask_ids();
      if (deployed) files.mine = BucketStats(deps, bucket.tessel_id);
    } else if (bucket.bucket == kShareBucket1) {
      if (bucket.tessel_id.empty()) ask_ids();
      if (deployed) files.shared = BucketStats(deps, bucket.tessel_id);
    }
  }
  return files;
}

void CollectEmail(db::Db& db, outbound::SyncItem& item) {
  // Without a readable account row the email keeps its earlier value and nothing is logged.
  if (auto last = db.Last<db::AccountEntity>()) item.email = last->email;
}

bool CollectDeviceRecord(const SyncTesselDeps& deps, const db::CrestEntity& crest,
                         std::string_view task, outbound::SyncItem& item) {
  const core::Platform& p = deps.platform;
  item.device_id = crest.device_id;
  item.ipaddress = crest.ipaddress;
  item.device_name = crest.device_name;
  item.init_device_name = crest.init_device_name;
  item.peer_id = crest.peer_id;
  item.domain = crest.domain;
  item.full_domain_name = crest.full_domain_name;
  item.manufacturer = crest.manufacturer;
  item.baseboard = crest.baseboard;
  item.product_name = crest.product_name;
  item.mac_address = crest.mac_address;
  item.is_diy = crest.is_diy;
  item.system_disk_size = crest.system_disk_size;
  item.data_disk_size = crest.data_disk_size;
  item.baseboard_uuid = crest.baseboard_uuid;
  auto current = device::GetClientIPAndMACWithRetry(p.net, p.clock);
  const std::string ip = current ? current->ip : std::string();
  // A forced pass counts as a change even at the same address, so that SyncTessel can have the
  // address sent to the platform again.
  const bool ip_changed = ip != crest.ipaddress || task == kSyncForce;
  // With no address determined, the record and the report keep the stored one.
  if (!ip.empty() && ip != crest.ipaddress) {
    // The device moved to another address since its record was written: the record and this
    // report take the new one, so that the platform hears of the move once.
    if (auto r = deps.db.UpdateColumns<db::CrestEntity>({{"ipaddress", ip}}, "id=?", {crest.id});
        !r) {
      log::Error("update device address failed: ", r.error());
    }
    item.ipaddress = ip;
  }
  item.order_id = device::DeviceOrderId(deps.db, deps.zconfig, p.paths, crest);
  // item.ipaddress already holds the new address here. The configured part is appended without a
  // separator, so it has to bring its own; a stored rpc is used unchanged.
  item.rpc = crest.rpc.empty() ? item.ipaddress + deps.zconfig.connstorage().storageserveraddress()
                               : crest.rpc;
  return ip_changed;
}

void EnsureVersionRow(db::Db& db, const std::string& version) {
  auto row = db.First<db::VersionEntity>("version=?", {version});
  // An error other than not-found ends the step too: the row may exist, and creating it could
  // duplicate it.
  if (row || !row.error().Is(ErrorKind::kNotFound)) return;
  db::VersionEntity created;
  created.version = version;
  if (auto st = db.Create(created); !st) log::Error("creation version failed", st.error());
}

void CollectFileSums(const BucketFiles& files, outbound::SyncItem& item) {
  // Count and total keep their names here, while BucketStats crosses them in the bucket rows: sums
  // of 5 and 30 are reported as my_file_count 5 and my_file_total 30.
  item.my_file_count = files.mine.count;
  item.my_file_total = files.mine.total;
  item.share_file_count = files.shared.count;
  item.share_file_total = files.shared.total;
}

void CollectWallet(db::Db& db, outbound::SyncItem& item) {
  // Address and version are set together, so without a matching wallet row this step leaves both
  // alone.
  if (auto wallet = db.First<db::CrestWalletEntity>("version = ?", {kWalletVersion})) {
    item.wallet_addr = wallet->wallet_addr;
    item.wallet_version = kWalletVersion;
  }
}

void CollectMpdVersion(db::Db& db, core::CommandRunner& runner, outbound::SyncItem& item) {
  if (auto mpd = storage::GetOrCreateMPDVersion(db, runner, storage::kMpdContainer, false)) {
    item.mpd_version = *mpd;
  } else {
    log::Errorf("get or create mpd version failed,err is %s", mpd.error());
  }
}

Result<std::string> GetSingleDeviceID(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    // Not-found keeps its own kind, so callers can tell a device without a record from a database
    // failure.
    if (crest.error().Is(ErrorKind::kNotFound)) {
      return Fail(ErrorKind::kNotFound, "no records found in CrestEntity");
    }
    return Fail(ErrorKind::kDatabase,
                core::Sprintf("error querying CrestEntity: %v", crest.error()));
  }
  return std::move(crest->device_id);
}

}  // namespace keelbox::jobs
