#pragma once

// Emptying a bucket: a lister pages through the bucket's objects, a counter counts them, a
// dispatcher hands one deletion per object to a pool of workers that grows from N to 3N (at
// most 128) in the first 8 seconds, and the caller reads the outcomes. Independent of the
// transport: the storage daemon's object service is one ObjectStore (storage_daemon_grpc.cc).

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace keelbox::outbound {

// The deletion answer that is tolerated: the object is left and the purge goes on.
inline constexpr std::string_view kPermissionError = "permission error";

// One listing page.
struct ListObjectsInfo {
  bool is_truncated = false;
  std::string next_marker;  // continuation token of the next page
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
};

// The object operations of one bucket. Safe for use from many threads at once.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual Result<ListObjectsInfo> ListObjects(std::string_view prefix,
                                              std::string_view continuation_token,
                                              int64_t max_keys) = 0;
  // The names the store reports deleted.
  virtual Result<std::vector<std::string>> DeleteObject(std::span<const std::string> cids,
                                                        std::span<const std::string> keys) = 0;
};

struct PurgeOptions {
  unsigned processors = 1;  // N: the workers at the start
  core::Clock* clock = nullptr;  // times the pool's growth; required
  std::stop_token stop{};        // a stop request aborts the purge
};

// Deletes every object under `prefix` (empty: the whole bucket) and returns the number of
// objects handed to deletion. A deletion error other than "permission error", a listing error
// or a stop request ends the purge with that error: nothing further is listed or dispatched,
// and every thread of the purge has ended when this returns.
Result<int64_t> DeleteBucketObjects(ObjectStore& store, std::string_view prefix,
                                    const PurgeOptions& options);

}  // namespace keelbox::outbound
