#pragma once

// The gRPC client of the storage daemon (storage_daemon.h) and the object service client the
// bucket purge runs on. gRPC types stay inside storage_daemon_grpc.cc.
//
// The node-service calls share a pool of ten connections made on the first call, once, also
// when the first calls come from several threads at once. A call takes a pooled connection, or
// makes a new one when all ten are taken; on release a connection goes back to the pool, or is
// closed when the pool is full again, so at most ten connections are ever idle. Every
// connection of the pool, the extra ones included, has the same transport: TLS when
// deploy.supportTls is set (verified against KEELBOX_STORAGE_CA_FILE, or the system's trust
// anchors without one), no transport security otherwise. Each connection is a connection of its
// own (channels do not share their transport), so ten pooled connections are ten sockets.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "outbound/object_purge.h"
#include "outbound/storage_daemon.h"

namespace keelbox::outbound {

class GrpcConnPool;

// How a connection to the daemon is secured.
struct TransportOptions {
  bool tls = false;
  std::string ca_file;  // PEM file of the CA (a resolved path); empty: the system's anchors
};

// What the pool has done so far.
struct ConnPoolStats {
  bool created = false;
  bool tls = false;             // the transport of every connection it made
  size_t idle = 0;              // connections waiting in the pool
  size_t dialled_pooled = 0;    // connections made with the pool
  size_t dialled_overflow = 0;  // connections made because the pool was empty
  size_t closed = 0;            // connections closed on release because the pool was full
};

class GrpcStorageDaemon final : public StorageDaemon {
 public:
  explicit GrpcStorageDaemon(const StorageDaemonDeps& deps);
  ~GrpcStorageDaemon() override;

  Result<std::string> GetPeerId() override;
  Result<std::string> GetTesselIdRpc(std::string_view order_id, int32_t tid, uint64_t typ) override;
  Status ResizeRpc(int64_t new_size, std::string_view bucket) override;
  Status MakeBucketRpc(std::string_view new_bucket, std::string_view existing_bucket) override;
  Result<std::optional<std::vector<FileCount>>> GetFileInfo(
      std::span<const std::string> order_ids) override;
  Result<std::optional<std::vector<BackendInfo>>> ListBackendInfoRpc(
      std::span<const std::string> order_ids) override;
  Result<int64_t> PurgeBucket(std::string_view bucket, std::stop_token stop = {}) override;

  ConnPoolStats PoolStatsForTest() const;

 private:
  class Lease;

  // The pool, made on the first call.
  Result<GrpcConnPool*> GetGRPCConnPool();
  // A connection for one call; nullopt when connStorage.enable is false.
  Result<std::optional<Lease>> Connect();
  TransportOptions Transport(bool tls) const;
  // One node-service call on a pooled connection with the request `build` returns, under
  // `deadline`; nullopt (and no request built) when connStorage.enable is false. A failed call
  // is logged after the text `failure`.
  template <class Reply, class Method, class Build>
  Result<std::optional<Reply>> Unary(Method method, Build&& build,
                                     std::chrono::milliseconds deadline, std::string_view failure);

  StorageDaemonDeps deps_;
  mutable std::mutex pool_mu_;
  std::unique_ptr<GrpcConnPool> pool_;
};

// The object service of the daemon at `target` for the space `id`, authorised by `token`, on
// a connection of its own that is closed when the store is destroyed. A stop request cancels
// the calls under way. The daemon's status message is the error text of a failed call, so a
// refused deletion reads "permission error".
struct ObjectClientOptions {
  TransportOptions transport;
  std::stop_token stop{};
};
Result<std::unique_ptr<ObjectStore>> NewClientFromToken(std::string_view target,
                                                        std::string_view id, std::string_view token,
                                                        const ObjectClientOptions& options);

}  // namespace keelbox::outbound
