#pragma once

// The local storage daemon as jobs and handlers call it: six operations of its node service
// (PowdService) and the purge of one bucket through its object service (Service). Callers hold
// this interface; the gRPC client behind it (storage_daemon_grpc.cc) is the only code that
// includes gRPC headers. Tests run the real client against the fake daemon of tests/fakes.
//
// With connStorage.enable false every node-service operation makes no call and succeeds with
// its empty result; a purge fails with a clear error, since a bucket cannot be emptied without
// the daemon.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/db.h"
#include "outbound/storage_daemon_types.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::outbound {

// Safe for use from many threads at once.
class StorageDaemon {
 public:
  virtual ~StorageDaemon() = default;

  // The daemon's network peer id (deadline 0.5 s).
  virtual Result<std::string> GetPeerId() = 0;
  // The daemon's id of a storage order (deadline 60 s); the order id itself when the daemon
  // answers with an empty one.
  virtual Result<std::string> GetTesselIdRpc(std::string_view order_id, int32_t tid,
                                             uint64_t typ) = 0;
  // Sets the size of the backend of `bucket` to `new_size` bytes (deadline 60 s).
  virtual Status ResizeRpc(int64_t new_size, std::string_view bucket) = 0;
  // Creates bucket `new_bucket` in the space of `existing_bucket` (deadline 60 s).
  virtual Status MakeBucketRpc(std::string_view new_bucket, std::string_view existing_bucket) = 0;
  // Per-order file counts (deadline 0.5 s); nullopt when the connection is disabled.
  virtual Result<std::optional<std::vector<FileCount>>> GetFileInfo(
      std::span<const std::string> order_ids) = 0;
  // The daemon's backends (deadline 0.5 s); nullopt when the connection is disabled.
  virtual Result<std::optional<std::vector<BackendInfo>>> ListBackendInfoRpc(
      std::span<const std::string> order_ids) = 0;

  // Deletes every object of `bucket` and returns the number of objects handed to deletion.
  // "permission error" answers are tolerated; any other deletion error, a listing error or a
  // stop request ends the purge with an error. Every thread the purge started has ended, and
  // its connection is closed, when this returns.
  virtual Result<int64_t> PurgeBucket(std::string_view bucket, std::stop_token stop = {}) = 0;
};

// What the gRPC client reads: the daemon's address and transport settings, the admin token
// prefix and CA file, the bucket records (tokens and the daemon's ids), and how many processors
// the purge's deletion workers start from.
struct StorageDaemonDeps {
  const proto::ZConfig& zconfig;
  const core::EnvSettings& env;
  const core::Paths& paths;  // resolves the CA file
  core::Clock& clock;        // times the growth of the purge's worker pool
  db::Db& db;
  unsigned processors = 1;
};

// The gRPC client. Its pool of ten connections is made on the first call, once.
std::unique_ptr<StorageDaemon> NewGrpcStorageDaemon(const StorageDaemonDeps& deps);

// The administrator token of node-service calls: the admin prefix followed by the token key of
// the last "mybucket" record (the prefix alone without one).
std::string GetToken(db::Db& db, std::string_view admin_prefix);
// (token_key, tessel_id) of the last record of `bucket`; two empty texts without one.
std::pair<std::string, std::string> GetSimpleToken(db::Db& db, std::string_view bucket);
// The tessel_id of the first record of `bucket`; a database error is logged and returned.
Result<std::string> GetTesselIdByBucket(db::Db& db, std::string_view bucket);

// The daemon's ids copied into the database once the stack is deployed.
struct IdSyncDeps {
  db::Db& db;
  const proto::ZConfig& zconfig;
  const core::Paths& paths;  // the device-type file
  StorageDaemon& daemon;
};
// The daemon's peer id into the device record's peer_id.
void UpdatePeerId(const IdSyncDeps& deps);
// The daemon's ids of the three spaces into the buckets' tessel_id.
void UpdateTesselId(const IdSyncDeps& deps);

}  // namespace keelbox::outbound
