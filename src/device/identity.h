#pragma once

// The device record and its companions: InitCrestDb brings "crest_global", "net_info",
// "disk_info" and the default buckets of "storage_access_info" up to date with the hardware.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "db/db.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::device {

// The platform (its settings hold the maker's 13-character MAC prefix, "aa:bb:cc:dd:e"; empty:
// all hardware is self-built), the database and the device configuration.
struct DeviceDeps : core::Platform {
  db::Db& db;
  const proto::ZConfig& zconfig;
};

// Prefix of every generated device name.
inline constexpr std::string_view kDeviceNamePrefix = "tessel_crest_";
// The fixed `device` word of the device record.
inline constexpr std::string_view kDeviceWord = "tessel";
// Hardware classes.
inline constexpr std::string_view kHardwareCrest = "crest";
inline constexpr std::string_view kHardwareDiy = "diy-crest";

// Brings the device tables up to date (at start-up, before binding, after network changes, and
// by a cloud synchronisation that finds no device record). Every failure is logged and the next
// step still runs.
void InitCrestDb(const DeviceDeps& deps);

// The default bucket names: mpdSerJson.default_miner_path1..3 when
// mpdSerJson.default_miner_protocol is exactly "s3", else "mybucket", "sharebucket1",
// "sharebucket2".
std::vector<std::string> DefaultBucketNames(const proto::ZConfig& zconfig);
// 3 for "crestio", else 2.
size_t ExpectedBucketCount(std::string_view device_type);

struct BucketSet {
  bool created = false;    // a fresh set was inserted
  std::string access_key;  // its shared access key (12 characters)
  std::string secret_key;  // its shared secret key (18 characters)
};

// When "storage_access_info" has fewer rows than the device type expects, inserts the whole
// default set (first bucket typ20, the others typ30, s_type = device type) with fresh keys and
// one fresh token key per row; a failed insert is logged and the next row still tried. An
// error only when the rows cannot be read.
Result<BucketSet> EnsureDefaultBuckets(db::Db& db, const proto::ZConfig& zconfig,
                                       std::string_view device_type);

// The "hardware class" of a list of MAC texts: "crest" when one of them is longer than 12
// characters and begins with the maker's prefix, else "diy-crest".
std::string_view HardwareClass(const std::vector<std::string>& macs, std::string_view prefix);

// Bytes that may still be offered from the disk when `space` GB (decimal text) more and
// `total_space` GB already lent are taken; may be negative. Computed from the device record's
// data_disk_size in exact decimals, or from the root file system's size when that is empty.
Result<int64_t> GetTesselSpace(const DeviceDeps& deps, std::string_view space, double total_space);

// The order id of `crest`: its own, else the one of the device-type file (GetOrderId), which is
// then stored into the record (a failed write is logged and the id still returned).
std::string DeviceOrderId(db::Db& db, const proto::ZConfig& zconfig, const core::Paths& paths,
                          const db::CrestEntity& crest);

// The peer id of the device record with this device id.
Result<std::string> GetPeerIdByDeviceId(db::Db& db, std::string_view device_id);

}  // namespace keelbox::device
