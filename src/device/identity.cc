/*
 * Reconciles what the hardware reports with the database and answers later questions from the
 * stored record. InitCrestDb settles the device type first, refills the side tables, gathers its
 * readings into one Observed, and passes that to CreateRecord or UpdateRecord depending on whether
 * a record exists. The disk sizes are stored as decimal text, which GetTesselSpace parses again to
 * work out the free space. GetTesselSpace and GetPeerIdByDeviceId return an error while there is
 * no record to read, so InitCrestDb has to have run before them.
 */
#include "device/identity.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/decimal.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "db/states.h"
#include "device/device_type.h"
#include "device/network.h"
#include "device/probes.h"
#include "security/random.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

constexpr size_t kAccessKeyLen = 12;
constexpr size_t kSecretKeyLen = 18;
constexpr size_t kTokenKeyLen = 18;
constexpr size_t kIdRandomLen = 42;
constexpr size_t kNameRandomLen = 5;

// Extra GiB held back on a "crestio" data disk beside the storage maximum.
constexpr int64_t kCrestioReserveA = 2;
constexpr int64_t kCrestioReserveB = 1;
// The storage maximum assumed when mpdSerJson.storageMax cannot be read.
constexpr int64_t kDefaultStorageMax = 100;

// The data disk size formatted here is what GetTesselSpace later parses as an exact decimal, so
// the text must stay a plain number without a unit.
std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", v);
  return buf;
}

// `v` without its fraction; 0 for values no 64-bit integer holds.
int64_t TruncateToInt(double v) {
  // The upper bound is exclusive because 2^63 is itself a double but one more than the largest
  // int64_t, while -2^63 still fits. Casting a value outside the range would be undefined
  // behaviour.
  if (!std::isfinite(v) || v >= 0x1p63 || v < -0x1p63) return 0;
  return static_cast<int64_t>(v);
}

template <class T>
T ValueOr(Result<T> r, const char* what) {
  // A failure is logged and replaced by a value-initialised T, which for text is the empty string,
  // so one failed probe does not stop the others.
  if (r) return std::move(*r);
  log::Errorf("%s failed: %s", what, r.error());
  return T{};
}

// Rebuilds "net_info" from the physical interfaces; returns the hardware class, or nothing
// when the interfaces could not be read.
std::optional<std::string_view> RebuildNetTable(const DeviceDeps& deps) {
  // The condition matches every row, so the table is refilled rather than merged. A failed delete
  // is only logged and the inserts below still run.
  if (auto del = deps.db.DeletePermanently<db::NetEntity>("1 = 1"); del) {
    log::Info("All net info records deleted successfully (without soft delete)");
  } else {
    log::Error("net info deletion failed: ", del.error());
  }
  auto infos = GetPhysicalNetworkInfo(deps.net);
  if (!infos) {
    log::Errorf("get net error is %s:", infos.error());
    // The old rows have been deleted by now. The empty result lets InitCrestDb tell "could not
    // read" from "self-built".
    return std::nullopt;
  }
  std::vector<std::string> macs;
  // All addresses are collected before the rows are written, because one matching interface
  // decides the class for the whole device.
  for (const auto& info : *infos) macs.push_back(info.mac_address);
  const std::string_view hardware = HardwareClass(macs, deps.env.mac_prefix);
  for (const auto& info : *infos) {
    db::NetEntity row;
    row.mac_address = info.mac_address;
    row.ip_address = info.ip_address;
    row.subnet_mask = info.subnet_mask;
    row.interface_name = info.interface_name;
    if (auto id = deps.db.Create(row); !id) log::Error("net info creation failed", id.error());
  }
  return hardware;
}

void RebuildDiskTable(const DeviceDeps& deps) {
  if (auto del = deps.db.DeletePermanently<db::DiskEntity>("1 = 1"); del) {
    log::Info("All disk info records deleted successfully (without soft delete)");
  } else {
    log::Error("disk info deletion failed: ", del.error());
  }
  auto disks = GetDiskSerialMap(deps.runner);
  if (!disks) {
    log::Errorf("get disk error is %s:", disks.error());
    // As with the network table, the delete came first, so a failed read adds no rows.
    return;
  }
  for (const auto& [name, serial] : *disks) {
    log::Infof("Disk: %s, Serial: %s\n", name, serial);
    db::DiskEntity row;
    row.disk_name = name;
    row.sn = serial;
    if (auto id = deps.db.Create(row); !id) log::Error("disk info creation failed", id.error());
  }
}

// Sets `field` to `value` when they differ; true when it did.
template <class T>
bool Replace(T& field, const T& value) {
  // The comparison lets UpdateRecord find out whether anything changed and skip the write if not.
  if (field == value) return false;
  field = value;
  return true;
}

// What the hardware says about the device at this start.
struct Observed {
  std::string device_type;
  // UpdateRecord does not use this one; it derives the id again from the UUID or the MAC, so that
  // a random id never replaces a stored one.
  std::string device_id;  // the id a new record gets
  bool is_diy = false;
  std::string ip;
  std::string mac;
  std::string baseboard_uuid;
  std::string device_name;
  std::string baseboard;
  std::string manufacturer;
  std::string product_name;
  std::string hostname;
  std::string os;
  std::string system_disk_size;
  std::string data_disk_size;
};

void CreateRecord(const DeviceDeps& deps, const Observed& o) {
  db::CrestEntity crest;
  crest.username = "root";
  crest.status = 1;
  crest.ipaddress = o.ip;
  crest.device_id = o.device_id;
  crest.device_type = o.device_type;
  crest.device_name = o.device_name;
  // Both names start out equal, and UpdateRecord also sets them together.
  crest.init_device_name = o.device_name;
  crest.device = std::string(kDeviceWord);
  crest.manufacturer = o.manufacturer;
  crest.baseboard = o.baseboard;
  crest.product_name = o.product_name;
  crest.baseboard_uuid = o.baseboard_uuid;
  crest.mac_address = o.mac;
  crest.is_diy = o.is_diy;
  crest.system_disk_size = o.system_disk_size;
  crest.data_disk_size = o.data_disk_size;
  crest.hostname = o.hostname;
  crest.os = o.os;
  if (auto id = deps.db.Create(crest); !id) log::Error("MPAsset creation failed", id.error());
}

void UpdateRecord(const DeviceDeps& deps, db::CrestEntity crest, const Observed& o) {
  bool changed = false;
  // The non-short-circuit |= matters here: with || the first difference would keep the remaining
  // fields from being copied.
  changed |= Replace(crest.hostname, o.hostname);
  changed |= Replace(crest.os, o.os);
  changed |= Replace(crest.ipaddress, o.ip);
  changed |= Replace(crest.is_diy, o.is_diy);
  changed |= Replace(crest.device_type, o.device_type);
  changed |= Replace(crest.baseboard, o.baseboard);
  changed |= Replace(crest.product_name, o.product_name);
  changed |= Replace(crest.baseboard_uuid, o.baseboard_uuid);
  changed |= Replace(crest.manufacturer, o.manufacturer);
  changed |= Replace(crest.mac_address, o.mac);
  changed |= Replace(crest.system_disk_size, o.system_disk_size);
  changed |= Replace(crest.data_disk_size, o.data_disk_size);
  // The id of a model follows its hardware; any other device keeps the id it was given.
  if (o.device_type == kTypeCrestio) {
    // An empty UUID means the probe gave nothing, so the stored id is kept rather than blanked.
    if (!o.baseboard_uuid.empty()) changed |= Replace(crest.device_id, o.baseboard_uuid);
  } else if (o.device_type == kTypeCrest) {
    changed |= Replace(crest.device_id, o.mac);
  }
  // An unclaimed device gets a fresh name at every start.
  if (!deps.db.First<db::AccountEntity>()) {
    crest.device_name = o.device_name;
    crest.init_device_name = o.device_name;
    changed = true;
  }
  log::Infof("sysSizeStr is %s,dataSizeStr is %s", o.system_disk_size, o.data_disk_size);
  // Once an account exists and the hardware is unchanged, a start ends here without a write.
  if (!changed) return;
  if (auto saved = deps.db.Save(crest); !saved) {
    log::Error("Failed to update device info: ", saved.error());
  }
}

}  // namespace

std::vector<std::string> DefaultBucketNames(const proto::ZConfig& zconfig) {
  const auto& mpd = zconfig.mpdserjson();
  if (mpd.default_miner_protocol() == "s3") {
    // Both branches give three names, which EnsureDefaultBuckets relies on when it indexes up to
    // the expected count of 3.
    return {mpd.default_miner_path1(), mpd.default_miner_path2(), mpd.default_miner_path3()};
  }
  return {std::string(db::kOwnerBucket), std::string(db::kShareBucket1),
          std::string(db::kShareBucket2)};
}

size_t ExpectedBucketCount(std::string_view device_type) {
  return device_type == kTypeCrestio ? 3 : 2;
}

Result<BucketSet> EnsureDefaultBuckets(db::Db& db, const proto::ZConfig& zconfig,
                                       std::string_view device_type) {
  auto rows = db.Find<db::StorageAccessInfoEntity>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  const size_t expected = ExpectedBucketCount(device_type);
  BucketSet set;
  // Enough rows are present, so the caller gets created == false and empty keys; the stored keys
  // are not read back into the set.
  if (rows->size() >= expected) return set;
  set.created = true;
  // Generated once, outside the loop, because all rows of the set share this pair. Only the token
  // key differs from row to row.
  set.access_key = security::RandSeq(kAccessKeyLen);
  set.secret_key = security::RandSeq(kSecretKeyLen);
  const auto names = DefaultBucketNames(zconfig);
  // For "crestio" this runs for all three names; any other type stops after two and leaves the
  // third unused.
  for (size_t i = 0; i < expected; ++i) {
    db::StorageAccessInfoEntity row;
    row.bucket = names[i];
    row.typ = i == 0 ? zconfig.deploy().typ20() : zconfig.deploy().typ30();
    row.s_type = std::string(device_type);
    row.access_key = set.access_key;
    row.secret_key = set.secret_key;
    row.token_key = security::RandSeq(kTokenKeyLen);
    if (auto id = db.Create(row); !id) log::Error("bucket creation failed", id.error());
  }
  return set;
}

std::string_view HardwareClass(const std::vector<std::string>& macs, std::string_view prefix) {
  // Every string starts with an empty prefix, so without this test any address longer than 12
  // characters would count as the maker's.
  if (prefix.empty()) return kHardwareDiy;
  for (const auto& mac : macs) {
    // A full address such as "aa:bb:cc:dd:ee:ff" has 17 characters and passes the length test; a
    // match needs the prefix at the very start, in the same letter case.
    if (mac.size() > 12 && mac.starts_with(prefix)) return kHardwareCrest;
  }
  return kHardwareDiy;
}

void InitCrestDb(const DeviceDeps& deps) {
  Observed o;
  // Comes first because the bucket count, the s_type of the buckets and the choice of the id below
  // all depend on it.
  o.device_type = GetDeviceType(deps.zconfig, deps.paths);

  if (auto buckets = EnsureDefaultBuckets(deps.db, deps.zconfig, o.device_type); !buckets) {
    log::Error("read storage access info failed: ", buckets.error());
  }

  const std::optional<std::string_view> hardware = RebuildNetTable(deps);
  RebuildDiskTable(deps);

  if (auto address = GetClientIPAndMACWithRetry(deps.net, deps.clock); address) {
    o.ip = address->ip;
    o.mac = address->mac;
  } else {
    log::Errorf("get client ip failed: %s", address.error());
  }
  o.baseboard_uuid = ValueOr(GetBaseboardUuid(deps.runner), "get baseboard uuid");
  const std::string random_id = security::RandSeq(kIdRandomLen);

  // If the interfaces could not be read, hardware is empty and the device is not marked as
  // self-built.
  const bool diy = hardware.has_value() && *hardware == kHardwareDiy;
  if (o.device_type == kCrestProduct[0]) {
    // The random part is only a substitute for a missing UUID, and it reaches the database only
    // when a new record is created.
    o.device_id = o.baseboard_uuid.empty() ? o.device_type + random_id : o.baseboard_uuid;
    o.is_diy = diy;
  } else if (o.device_type == kCrestProduct[1]) {
    o.device_id = o.mac;
    o.is_diy = diy;
  } else {
    // Neither model, so no hardware value is used: the id is the two fixed characters plus 42
    // random ones, 44 in all. UpdateRecord leaves it alone at later starts.
    o.device_id = "3a" + random_id;
    o.is_diy = false;
  }

  // Drawn on every run, but an existing record takes it only while UpdateRecord finds no account.
  o.device_name = std::string(kDeviceNamePrefix) + security::RandSeq(kNameRandomLen);

  o.baseboard = ValueOr(GetBaseboardInfo(deps.runner), "get baseboard");
  o.manufacturer = ValueOr(GetManufacturerInfo(deps.runner), "get manufacturer");
  const DiskSize sizes = ValueOr(GetDiskSize(deps.paths), "get disk size");
  o.system_disk_size = TwoDecimals(sizes.system_gib);
  o.data_disk_size = TwoDecimals(sizes.data_gib);
  o.product_name = ValueOr(GetProductNameInfo(deps.runner), "get product name");
  o.hostname = ValueOr(GetHostName(), "get host name");
  o.os = ValueOr(GetSystemVersion(deps.runner), "get system version");

  auto crest = deps.db.First<db::CrestEntity>();
  if (!crest) {
    // Only a definite "not found" may insert. After any other read error a record might well
    // exist, and inserting would add a second one.
    if (crest.error().Is(ErrorKind::kNotFound)) {
      CreateRecord(deps, o);
    } else {
      log::Error("read device record failed: ", crest.error());
    }
    return;
  }
  UpdateRecord(deps, std::move(*crest), o);
}

Result<int64_t> GetTesselSpace(const DeviceDeps& deps, std::string_view space, double total_space) {
  log::Infof("get tessel space,space is %s,totalSpace is %f", space, total_space);
  auto crest = deps.db.First<db::CrestEntity>();
  if (!crest) return std::unexpected(std::move(crest.error()));

  int64_t result = 0;
  // A recorded data disk size selects exact decimal arithmetic; an empty one falls back to whole
  // GiB of the system device.
  if (!crest->data_disk_size.empty()) {
    auto parse = [](std::string_view text, const char* what) {
      // Unreadable text is logged and replaced by a default Decimal, so the calculation goes on.
      auto d = core::Decimal::Parse(text);
      if (d) return *d;
      log::Errorf("parse %s failed: %s", what, d.error());
      return core::Decimal();
    };
    const core::Decimal data = parse(crest->data_disk_size, "data disk size");
    const core::Decimal committed = parse(space, "space");
    auto total = core::Decimal::FromDouble(total_space);
    if (!total) log::Errorf("parse total space failed: %s", total.error());
    core::Decimal reserve;
    if (crest->device_type == kTypeCrestio) {
      const std::string& max_text = deps.zconfig.mpdserjson().storagemax();
      // "200GB" gives 200 and a reserve of 203. Text that does not parse falls back to 100, for a
      // reserve of 103.
      auto max = core::text::ParseInt(core::text::TrimSuffix(max_text, "GB"));
      if (!max) {
        log::Errorf("Error converting to int64: %s",
                    core::Sprintf("parsing %q: invalid syntax", max_text));
      }
      reserve =
          core::Decimal(max.value_or(kDefaultStorageMax)) + kCrestioReserveA + kCrestioReserveB;
    }
    // The product is already in bytes. For a "crestio" with 500.00 on the disk, space "100", 50
    // lent and a reserve of 203, 147 GiB remain, which is 157840048128 bytes.
    const core::Decimal gib = (data - committed - total.value_or(core::Decimal()) - reserve) *
                              core::Decimal(int64_t{1} << 30);
    auto bytes = gib.ToInt64();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    result = *bytes;
  } else {
    const std::string root = GetSystemDevice(deps.runner, deps.paths);
    int64_t g = core::text::ParseInt(core::text::TrimSuffix(root, "G")).value_or(0);
    // Snaps the size to one of two fixed values: 126 and above count as 130, 78 to 125 as 80, and
    // smaller sizes stay as they are. A size of 119 therefore becomes 80.
    if (g >= 126) {
      g = 130;
    } else if (g >= 78) {
      g = 80;
    }
    const int64_t committed = core::text::ParseInt(space).value_or(0);
    // The fraction is dropped, so 5.9 lent counts as 5.
    const int64_t lent = TruncateToInt(total_space);
    // With g at 80, a default system size of 40, space "10" and 5 lent, 25 GiB remain, or
    // 26843545600 bytes. Nothing clamps the result, so it goes below zero when more is taken than
    // there is.
    result =
        (g - deps.zconfig.minerpool().default_sys_size() - committed - lent) * (int64_t{1} << 30);
  }
  log::Infof("defaultSpace is %d,space is %s", result, space);
  return result;
}

std::string DeviceOrderId(db::Db& db, const proto::ZConfig& zconfig, const core::Paths& paths,
                          const db::CrestEntity& crest) {
  if (!crest.order_id.empty()) return crest.order_id;
  std::string order_id = GetOrderId(zconfig, paths);
  // An empty id is not stored, so a later call tries the file again. The caller's crest is const
  // and keeps its empty order_id even after a successful write.
  if (!order_id.empty()) {
    db::CrestEntity change;
    change.order_id = order_id;
    if (auto r = db.Updates(change, "id=?", {crest.id}); !r) {
      log::Infof("Update CrestEntity OrderId failed:%s", r.error());
    }
  }
  return order_id;
}

Result<std::string> GetPeerIdByDeviceId(db::Db& db, std::string_view device_id) {
  auto crest = db.First<db::CrestEntity>("device_id = ?", {device_id});
  if (!crest) {
    // Both branches keep the error kind and only reword the message, so callers can still tell a
    // missing record from a failed query.
    if (crest.error().Is(ErrorKind::kNotFound)) {
      return Fail(ErrorKind::kNotFound,
                  core::Sprintf("no record found for DeviceId: %s", device_id));
    }
    return Fail(crest.error().kind, core::Sprintf("error querying database: %v", crest.error()));
  }
  return std::move(crest->peer_id);
}

}  // namespace keelbox::device
