#pragma once

// How the data disk is divided, in bytes: IPFS data, sensor data, the owner's bucket, the space
// lent to pools and what remains. The slow measurements (directory sizes, the disk, the storage
// daemon's backends) are taken at most once per 5 minutes; the pool figure is always fresh.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "mining/mining_deps.h"
#include "outbound/storage_daemon_types.h"

namespace keelbox::mining {

struct SpaceFigures {
  int64_t total = 0;
  int64_t ipfs = 0;
  int64_t lot = 0;
  int64_t local_data = 0;
  int64_t mining_pool = 0;
  int64_t remaining = 0;
  std::optional<std::vector<outbound::BackendInfo>> local_data_map;  // nullopt: no list
  int64_t smbt_space = 0;
};

class SpaceReport {
 public:
  // The references in `deps` must outlive this object.
  explicit SpaceReport(const MiningDeps& deps) : deps_(deps) {}

  // Serialised: a caller that must refresh keeps the others waiting, and they are then served
  // from the fresh figures. Never fails: a failed measurement counts as 0.
  SpaceFigures SpaceInfo();

 private:
  struct Cache {
    int64_t total = 0, ipfs = 0, lot = 0, local_data = 0, smbt_space = 0;
    std::optional<std::vector<outbound::BackendInfo>> backends;
    std::optional<std::chrono::steady_clock::time_point> refreshed;
  };

  void Refresh(bool thin);

  MiningDeps deps_;
  std::mutex mu_;
  Cache cache_;
};

}  // namespace keelbox::mining
