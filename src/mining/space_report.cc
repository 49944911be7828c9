/*
 * Measures how the data disk is used and works out what remains. SpaceInfo reads the pool figure
 * and the configured reserve on each call, has Refresh replace the cached measurements once they
 * are 300 seconds old, and subtracts the commitments from the cached total. The mutex is held
 * throughout, and Refresh relies on its caller holding it.
 */
#include "mining/space_report.h"

#include <algorithm>
#include <string>

#include "appliance/package_info.h"
#include "core/log.h"
#include "core/text.h"
#include "device/probes.h"
#include "mining/committed_space.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

constexpr auto kCacheFor = std::chrono::seconds(300);
constexpr int64_t kSystemReserveBytes = int64_t{3} << 30;
constexpr std::string_view kIpfsDir = "/data/ipfs";
constexpr std::string_view kSensorDb = "/data/sensor-data/db/sensor.db";
constexpr std::string_view kDataDir = "/data";

// Clamps an overflowing sum to INT64_MAX; a wrapped, negative sum would make the remaining space
// look larger than the disk.
int64_t Saturating(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? INT64_MAX : out;
}

}  // namespace

// Fills a new cache and swaps it in whole, so a failed measurement reads 0 instead of keeping an
// older value, and that 0 is then served until the next refresh.
void SpaceReport::Refresh(bool thin) {
  const appliance::BoxContext& box = deps_.conf.box;
  Cache fresh;
  if (!thin) fresh.ipfs = device::GetDirectorySize(box.runner, box.paths, kIpfsDir).value_or(0);
  fresh.lot = device::GetDirectorySize(box.runner, box.paths, kSensorDb).value_or(0);
  if (auto total = device::GetDiskSpaceInfo(box.paths, kDataDir, true)) {
    fresh.total = static_cast<int64_t>(*total);
  }
  auto backends = deps_.daemon.ListBackendInfoRpc({});
  // The call can fail, or succeed without a list; either way the list stays nullopt and the
  // owner's data counts as 0.
  if (backends && *backends) {
    for (const auto& b : **backends) {
      if (b.bucket == kOwnerBucket) fresh.local_data = b.used_in_bytes;
    }
    fresh.backends = std::move(**backends);
  }
  // Taken after the measurements, so their own duration does not eat into the 300 seconds.
  fresh.refreshed = box.clock.SteadyNow();
  cache_ = std::move(fresh);
}

SpaceFigures SpaceReport::SpaceInfo() {
  std::lock_guard lock(mu_);
  int64_t pool_gb = CommittedSpaceGb(deps_.conf.db).value_or(0);
  int64_t pool = 0;
  if (__builtin_mul_overflow(pool_gb, kBytesPerGb, &pool)) pool = INT64_MAX;

  const bool thin = appliance::GetPackageType(deps_.conf.db) == "thin";
  int64_t reserve = 0;
  if (!thin) {
    const std::string& max = deps_.conf.box.zconfig.mpdserjson().storagemax();
    auto gb = core::text::ParseInt(core::text::TrimSuffix(max, "GB"));
    if (!gb) log::Errorf("Error converting to int64: %s", max);
    if (__builtin_mul_overflow(gb.value_or(100), kBytesPerGb, &reserve)) reserve = INT64_MAX;
  }

  const auto now = deps_.conf.box.clock.SteadyNow();
  if (!cache_.refreshed || now - *cache_.refreshed >= kCacheFor) Refresh(thin);

  SpaceFigures out;
  out.total = cache_.total;
  out.ipfs = cache_.ipfs;
  out.lot = cache_.lot;
  out.local_data = cache_.local_data;
  out.smbt_space = cache_.smbt_space;
  out.local_data_map = cache_.backends;
  out.mining_pool = pool;
  const int64_t used =
      Saturating(Saturating(Saturating(pool, reserve), cache_.local_data), kSystemReserveBytes);
  // The whole IPFS reserve is subtracted, not the measured IPFS size, so the allowance counts as
  // used before it is filled. With a total of 1000 GB, 200 lent, a reserve of 100, 50 of the
  // owner's data and 3 for the system, about 647 GB remain. Commitments beyond the disk's size
  // give 0.
  out.remaining = std::max<int64_t>(0, cache_.total - used);
  return out;
}

}  // namespace keelbox::mining
