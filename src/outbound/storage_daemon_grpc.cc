/*
 * Talks to the storage daemon over gRPC along two paths. A node-service call goes through Unary,
 * which asks Connect for a Lease on a pooled channel, builds the request, makes the call under its
 * deadline and hands the channel back when the Lease ends. A bucket purge bypasses the pool: it
 * dials a channel of its own, wraps it in an object store that carries the bucket's id and token,
 * and lets DeleteBucketObjects drive that store. Both paths take their target, channel credentials
 * and error mapping from the same helpers. The pool is shared state, created under one mutex and
 * used under another.
 */
#include "outbound/storage_daemon_grpc.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "object_service_rpc.h"
#include "powd.grpc.pb.h"
#include "zconfig.pb.h"

namespace keelbox::outbound {

namespace {

using Channel = std::shared_ptr<grpc::Channel>;

// Also the upper bound of idle connections, since ReleaseConn compares against it; it does not
// limit concurrent calls, which dial extra channels.
constexpr size_t kPoolSize = 10;
// Deadlines of the node-service calls: the quick reads and the calls that change the daemon.
constexpr auto kShortDeadline = std::chrono::milliseconds(500);
constexpr auto kLongDeadline = std::chrono::seconds(60);
// A guard on each object-service call, so that a daemon that stops answering cannot hold a
// purge for ever; a page or one deletion takes far less.
constexpr auto kObjectCallDeadline = std::chrono::seconds(60);
constexpr int64_t kListPageKeys = 1000;

// Error text of a purge refused because the connection is switched off; used for both the log line
// and the returned error.
constexpr std::string_view kDisabled = "storage daemon connection is disabled";

std::string TargetOf(const proto::ZConfig& z) {
  return z.connstorage().storageipaddress() + z.connstorage().storageserveraddress();
}

// Reads the CA file anew each time credentials are built. The pool builds them once and keeps
// them, while a purge builds its own, so a replaced CA file reaches the next purge but not a pool
// that already exists.
Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const TransportOptions& t) {
  if (!t.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  if (!t.ca_file.empty()) {
    auto pem = core::ReadFile(t.ca_file);
    if (!pem) {
      return Fail(ErrorKind::kIo, "storage daemon CA file: " + pem.error().message);
    }
    // An empty pem_root_certs means "use the default roots" to gRPC, so passing on an empty file
    // would silently verify against other anchors than the configured ones. It is an error
    // instead.
    if (pem->empty()) {
      return Fail(ErrorKind::kInvalidArgument, "storage daemon CA file " + t.ca_file + " is empty");
    }
    options.pem_root_certs = std::move(*pem);
  }
  // Without a CA file gRPC verifies against its default roots: the system's trust anchors.
  return grpc::SslCredentials(options);
}

// A connection of its own: channels made with the same target and arguments would otherwise
// share one transport.
Result<Channel> Dial(const std::string& target,
                     const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  // Reported here because creating a channel does no network work: the mistake would otherwise
  // surface only when a call fails, with a less telling message.
  if (target.empty()) {
    return Fail(ErrorKind::kInvalidArgument,
                "no storage daemon address: connStorage.storageIpaddress and "
                "connStorage.storageServerAddress are empty");
  }
  grpc::ChannelArguments args;
  // Gives the channel its own subchannel pool instead of the process-wide one. Without it, the
  // pooled channels, having the same target and arguments, could all end up on one socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  Channel channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!channel) return Fail(ErrorKind::kUnavailable, "cannot create a channel to " + target);
  return channel;
}

// Maps a failed status to an error: an expired deadline becomes kTimeout, an unreachable daemon
// kUnavailable, and the rest, cancellation included, kUnknown. The daemon's message is kept word
// for word because callers of the object store recognise answers such as "permission error" by
// their text.
Error RpcError(const grpc::Status& status) {
  ErrorKind kind = ErrorKind::kUnknown;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = ErrorKind::kTimeout;
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) kind = ErrorKind::kUnavailable;
  std::string message = status.error_message();
  // An error without a message still needs a readable text: RESOURCE_EXHAUSTED, for example, gives
  // "rpc failed with code 8".
  if (message.empty()) message = "rpc failed with code " + std::to_string(status.error_code());
  return Error(kind, std::move(message));
}

// gRPC takes an absolute point in time, so the limit is added to the current time just before the
// call. Channels connect lazily, so on a fresh channel the time to connect counts against the
// limit too.
void SetDeadline(grpc::ClientContext& context, std::chrono::milliseconds limit) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
}

// The resize reply without the S3 keys and session tokens of the backends.
std::string RedactedText(::proto::MinerInfos reply) {
  for (auto& info : *reply.mutable_minerinfos()) {
    // Checked first because mutable_auth would create an empty auth message where the reply had
    // none, and it would then show up in the text.
    if (!info.has_auth()) continue;
    auto* auth = info.mutable_auth();
    auth->clear_accesskey();
    auth->clear_secretkey();
    auth->clear_sessiontoken();
  }
  return reply.ShortDebugString();
}

}  // namespace

// ---- the connection pool ----

class GrpcConnPool {
 public:
  // Leaves the pool empty; NewGRPCConnPool fills it before anyone else can see it.
  GrpcConnPool(size_t capacity, std::string address,
               std::shared_ptr<grpc::ChannelCredentials> credentials, bool tls)
      : capacity_(capacity),
        address_(std::move(address)),
        credentials_(std::move(credentials)),
        tls_(tls) {}

  // Takes a pooled connection without waiting, or makes a new one (same transport) when the
  // pool is empty.
  Result<Channel> GetConn() {
    {
      std::lock_guard lock(mu_);
      if (!pool_.empty()) {
        // Taken from the front while releases go to the back, so calls rotate through the
        // connections instead of reusing the latest one.
        Channel conn = std::move(pool_.front());
        pool_.pop_front();
        return conn;
      }
      ++dialled_overflow_;
    }
    // Dialled after the lock is released, so other callers can take or return connections
    // meanwhile. This reads only const members, which need no lock.
    return Dial(address_, credentials_);
  }

  // Puts the connection back without waiting; closes it when the pool is full.
  void ReleaseConn(Channel conn) {
    std::lock_guard lock(mu_);
    // The pool does not distinguish its first connections from the extra ones. If twelve calls
    // overlap on a capacity of ten, two extra channels are dialled; the first ten released are
    // kept and the last two closed, whichever they were.
    if (pool_.size() < capacity_) {
      pool_.push_back(std::move(conn));
      return;
    }
    ++closed_;
    conn.reset();  // the last reference: the connection closes
  }

  // Takes all values under one lock, so the idle count and the counters belong to the same moment.
  ConnPoolStats Stats() const {
    std::lock_guard lock(mu_);
    return {.created = true,
            .tls = tls_,
            .idle = pool_.size(),
            .dialled_pooled = dialled_pooled_,
            .dialled_overflow = dialled_overflow_,
            .closed = closed_};
  }

  // A friend because it fills the private queue and counter directly.
  friend Result<std::unique_ptr<GrpcConnPool>> NewGRPCConnPool(size_t size, std::string address,
                                                               const TransportOptions& transport);

 private:
  const size_t capacity_;
  const std::string address_;
  const std::shared_ptr<grpc::ChannelCredentials> credentials_;
  const bool tls_;
  // Guards the queue and the counters below; the members above are const and read without it.
  mutable std::mutex mu_;
  std::deque<Channel> pool_;
  size_t dialled_pooled_ = 0;
  size_t dialled_overflow_ = 0;
  size_t closed_ = 0;
};

// Makes the pool and dials its `size` connections; dialling does not wait for them to be
// established. The first error ends creation.
Result<std::unique_ptr<GrpcConnPool>> NewGRPCConnPool(size_t size, std::string address,
                                                      const TransportOptions& transport) {
  // Built once and shared by the whole pool, so a bad CA file fails creation before anything is
  // dialled, and later extra connections use the same credentials.
  auto credentials = Credentials(transport);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto pool = std::make_unique<GrpcConnPool>(size, std::move(address), *credentials, transport.tls);
  for (size_t i = 0; i < size; ++i) {
    auto conn = Dial(pool->address_, pool->credentials_);
    // Returning here destroys the partly filled pool and closes the channels dialled so far.
    if (!conn) return std::unexpected(std::move(conn.error()));
    // No lock is needed for the queue and the counter: the pool is still local to this function.
    pool->pool_.push_back(std::move(*conn));
    ++pool->dialled_pooled_;
  }
  return pool;
}

// A connection taken from the pool, given back when the call is over, on every way out.
class GrpcStorageDaemon::Lease {
 public:
  Lease(GrpcConnPool* pool, Channel conn) : pool_(pool), conn_(std::move(conn)) {}
  // Clears the source's pool pointer, so that of the two objects only the new one returns the
  // connection. Leases are moved on their way out of Connect, and a second release would put an
  // empty channel into the pool.
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
  // Assigning over a live lease would first have to return the connection it holds; forbidding it
  // keeps one lease tied to one connection for its whole life.
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (pool_ != nullptr) pool_->ReleaseConn(std::move(conn_));
  }
  const Channel& conn() const { return conn_; }

 private:
  // Not owned: the pool must outlive the lease. It does, as leases live only inside a call on the
  // daemon object that owns the pool.
  GrpcConnPool* pool_;
  Channel conn_;
};

// ---- the node-service calls ----

GrpcStorageDaemon::GrpcStorageDaemon(const StorageDaemonDeps& deps) : deps_(deps) {}
// Defined here rather than in the header, where GrpcConnPool is only declared and the unique_ptr
// could not destroy it.
GrpcStorageDaemon::~GrpcStorageDaemon() = default;

// The caller passes the switch because the two paths read different settings: the pool follows
// deploy's TLS flag, the purge the one in mpdserjson. The CA file is looked at only with TLS on,
// so a bad path does no harm to a plain connection.
TransportOptions GrpcStorageDaemon::Transport(bool tls) const {
  TransportOptions t;
  t.tls = tls;
  if (tls && !deps_.env.storage_ca_file.empty()) {
    t.ca_file = deps_.paths.Resolve(deps_.env.storage_ca_file);
  }
  return t;
}

// Holds the mutex through creation, so concurrent first callers wait and then find the same pool.
// Once set, the pool is not replaced, which keeps the returned raw pointer valid for the life of
// this object.
Result<GrpcConnPool*> GrpcStorageDaemon::GetGRPCConnPool() {
  std::lock_guard lock(pool_mu_);
  if (pool_ == nullptr) {
    // A failed creation is tried again by the next call.
    auto pool = NewGRPCConnPool(kPoolSize, TargetOf(deps_.zconfig),
                                Transport(deps_.zconfig.deploy().support_tls()));
    if (!pool) return std::unexpected(std::move(pool.error()));
    pool_ = std::move(*pool);
  }
  return pool_.get();
}

ConnPoolStats GrpcStorageDaemon::PoolStatsForTest() const {
  // Locks pool_mu_ and then, inside Stats, the pool's own mutex. Code that ever needs both must
  // keep this order to avoid a deadlock.
  std::lock_guard lock(pool_mu_);
  return pool_ == nullptr ? ConnPoolStats{} : pool_->Stats();
}

Result<std::optional<GrpcStorageDaemon::Lease>> GrpcStorageDaemon::Connect() {
  // The pool is made before the switch is read, so that it exists after any first call.
  auto pool = GetGRPCConnPool();
  // Comes before the check of the pool's error on purpose: with the connection disabled, a missing
  // address or unreadable CA file must not fail the call.
  if (!deps_.zconfig.connstorage().enable()) return std::optional<Lease>();
  if (!pool) {
    log::Errorf("Failed to get gRPC connection from pool: %s", pool.error());
    return std::unexpected(std::move(pool.error()));
  }
  auto conn = (*pool)->GetConn();
  if (!conn) {
    log::Errorf("Failed to get gRPC connection from pool: %s", conn.error());
    return std::unexpected(std::move(conn.error()));
  }
  // Builds the lease in place from the pool and the channel. From here on the channel goes back
  // through the lease's destructor.
  return std::optional<Lease>(std::in_place, *pool, std::move(*conn));
}

template <class Reply, class Method, class Build>
Result<std::optional<Reply>> GrpcStorageDaemon::Unary(Method method, Build&& build,
                                                      std::chrono::milliseconds deadline,
                                                      std::string_view failure) {
  // Three outcomes: an error, an empty optional when the connection is disabled, or a lease. The
  // lease is declared before the stub, so on return the stub drops its reference to the channel
  // first and the lease releases it last.
  auto lease = Connect();
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (!*lease) return std::optional<Reply>();
  // Built only once a lease is held, so a disabled connection costs no database lookups for ids
  // and tokens. The deadline is set afterwards, so time spent on those lookups does not shorten
  // the call.
  const auto request = build();
  ::proto::PowdService::Stub stub((*lease)->conn());
  // A ClientContext serves a single call, so a new one is made each time.
  grpc::ClientContext context;
  SetDeadline(context, deadline);
  std::optional<Reply> reply(std::in_place);
  // The method is a pointer to a member of the stub, and its reply type must be the Reply named by
  // the caller; the request type comes from what build returns.
  const grpc::Status status = (stub.*method)(&context, request, &*reply);
  if (!status.ok()) {
    Error err = RpcError(status);
    log::Errorf("%s%s", failure, err);
    return std::unexpected(std::move(err));
  }
  return reply;
}

Result<std::string> GrpcStorageDaemon::GetPeerId() {
  log::Info("Start to get peerId");
  auto reply = Unary<::proto::HostIDReply>(
      &::proto::PowdService::Stub::GetHostID, [] { return ::proto::HostIDRequest(); },
      kShortDeadline, "Call GetHostID err");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The disabled case: success with an empty id.
  if (!*reply) return std::string();
  log::Info("End to get peerId");
  return std::move(*(*reply)->mutable_peerid());
}

Result<std::string> GrpcStorageDaemon::GetTesselIdRpc(std::string_view order_id, int32_t tid,
                                                      uint64_t typ) {
  log::Infof("Start to get tesselId, id is %s", order_id);
  // Capturing by reference is fine in these builders, because Unary runs them before it returns.
  auto build = [&] {
    ::proto::IDRequest request;
    request.set_id(std::string(order_id));
    request.set_tid(tid);
    request.set_typ(typ);
    return request;
  };
  auto reply = Unary<::proto::IDResponse>(&::proto::PowdService::Stub::GetID, build, kLongDeadline,
                                          "Call GetID err: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Kept apart from the empty answer below: a disabled connection gives an empty text, while an
  // enabled daemon that answers with an empty id gives the order id back.
  if (!*reply) return std::string();
  log::Infof("End to get tesselId, tesselId is %s", (*reply)->tesselid());
  // A space the daemon does not know yet is known by its order id.
  if ((*reply)->tesselid().empty()) return std::string(order_id);
  return std::move(*(*reply)->mutable_tesselid());
}

Status GrpcStorageDaemon::ResizeRpc(int64_t new_size, std::string_view bucket) {
  log::Infof("Start to set miner resize, bucket is %s, resize is %d", bucket, new_size);
  auto build = [&] {
    ::proto::MinerDSSet request;
    // A bucket without a record is sent with an empty id; the daemon answers for it.
    request.set_id(GetTesselIdByBucket(deps_.db, bucket).value_or(""));
    request.set_url(deps_.zconfig.mpdserjson().default_miner_addr());
    request.set_bucket(std::string(bucket));
    request.set_resize(new_size);
    request.mutable_header()->set_token(GetToken(deps_.db, deps_.env.admin_token_prefix));
    return request;
  };
  auto reply = Unary<::proto::MinerInfos>(&::proto::PowdService::Stub::SetMinerDS, build,
                                          kLongDeadline, "Call SetMinerDS err: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply serves only the log; the caller learns success or failure, and a disabled connection
  // counts as success without a log line.
  if (*reply) log::Infof("Start to set miner resize, resp is %s", RedactedText(std::move(**reply)));
  return {};
}

Status GrpcStorageDaemon::MakeBucketRpc(std::string_view new_bucket,
                                        std::string_view existing_bucket) {
  log::Infof("Start to make bucket, bucket is %s", new_bucket);
  auto build = [&] {
    ::proto::BucketReq request;
    request.set_bucket(std::string(new_bucket));
    // The id is that of the existing bucket, since the new one is to be created in its space. A
    // failed lookup does not stop the call; the id is then sent empty.
    request.set_id(GetTesselIdByBucket(deps_.db, existing_bucket).value_or(""));
    request.mutable_header()->set_token(GetToken(deps_.db, deps_.env.admin_token_prefix));
    return request;
  };
  auto reply = Unary<::proto::BucketResp>(&::proto::PowdService::Stub::MakeBucket, build,
                                          kLongDeadline, "Call make bucket err: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (*reply) log::Infof("Start to make bucket, resp is %s", (*reply)->ShortDebugString());
  return {};
}

Result<std::optional<std::vector<FileCount>>> GrpcStorageDaemon::GetFileInfo(
    std::span<const std::string> order_ids) {
  log::Info("Start to get file info");
  auto build = [&] {
    ::proto::RequestIds request;
    for (const auto& id : order_ids) request.add_ids(id);
    return request;
  };
  auto reply = Unary<::proto::GroupByIdResponse>(&::proto::PowdService::Stub::GroupByIds, build,
                                                 kShortDeadline, "Failed to call GroupByIds: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tells "not asked" from "nothing found": a disabled connection gives nullopt, a daemon without
  // matches an empty vector.
  if (!*reply) return std::nullopt;
  std::vector<FileCount> counts;
  counts.reserve((*reply)->contents_size());
  // Filled by position, so the order must follow the fields of FileCount.
  for (const auto& c : (*reply)->contents()) counts.push_back({c.id(), c.total(), c.count()});
  log::Info("End to get file info");
  return counts;
}

Result<std::optional<std::vector<BackendInfo>>> GrpcStorageDaemon::ListBackendInfoRpc(
    std::span<const std::string> order_ids) {
  log::Info("Start to list backend info");
  auto build = [&] {
    ::proto::ListBackendReq request;
    for (const auto& id : order_ids) request.add_ids(id);
    request.mutable_header()->set_token(GetToken(deps_.db, deps_.env.admin_token_prefix));
    return request;
  };
  auto reply =
      Unary<::proto::ListBackendResp>(&::proto::PowdService::Stub::ListBackendInfo, build,
                                      kShortDeadline, "Failed to call list backend info: ");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!*reply) return std::nullopt;
  std::vector<BackendInfo> backends;
  backends.reserve((*reply)->backends_size());
  for (const auto& b : (*reply)->backends()) {
    // Positional as well: the sizes are neighbours of similar type, so a reordering of
    // BackendInfo's fields could go unnoticed by the compiler.
    backends.push_back({b.bucket(), b.endpoint(), b.sizeinbytes(), b.usedinbytes(),
                        b.remaininbytes(), b.isautoencrypt(), b.id()});
  }
  log::Info("End to list backend info");
  return backends;
}

// ---- the object service and the purge ----

namespace {

// The object service for one space. It adds the id and token to each request and ties the calls to
// a stop token, so the purge logic itself needs to know nothing of gRPC.
class GrpcObjectStore final : public ObjectStore {
 public:
  GrpcObjectStore(Channel conn, std::string id, std::string token, std::stop_token stop)
      : conn_(std::move(conn)),
        stub_(conn_),
        id_(std::move(id)),
        token_(std::move(token)),
        stop_(std::move(stop)) {}

  // Fetches one page. To walk the whole listing, the caller passes the returned next_marker as the
  // continuation token of the next call while is_truncated is set.
  Result<ListObjectsInfo> ListObjects(std::string_view prefix, std::string_view continuation_token,
                                      int64_t max_keys) override {
    ::proto::ZorviListObjectsReq request;
    FillHeader(*request.mutable_header());
    auto* r = request.mutable_request();
    r->set_prefix(std::string(prefix));
    r->set_max_keys(max_keys);
    r->set_continuation_token(std::string(continuation_token));
    ::proto::ZorviListObjectsResp reply;
    const grpc::Status status = Call(
        [&](grpc::ClientContext* context) { return stub_.ListObjects(context, request, &reply); });
    if (!status.ok()) return std::unexpected(RpcError(status));
    ListObjectsInfo page;
    page.is_truncated = reply.istruncated();
    page.next_marker = std::move(*reply.mutable_continuationtoken());
    page.keys.reserve(reply.content_size());
    for (auto& object : *reply.mutable_content())
      page.keys.push_back(std::move(*object.mutable_key()));
    page.prefixes.assign(reply.commonprefixes().begin(), reply.commonprefixes().end());
    return page;
  }

  // Sends cids and keys in one request and returns the reply's list of texts unjudged; an error
  // comes back only when the call itself fails.
  Result<std::vector<std::string>> DeleteObject(std::span<const std::string> cids,
                                                std::span<const std::string> keys) override {
    ::proto::ZorviDeleteObjectReq request;
    FillHeader(*request.mutable_header());
    auto* r = request.mutable_request();
    for (const auto& cid : cids) r->add_cids(cid);
    for (const auto& key : keys) r->add_objects()->set_key(key);
    ::proto::ZorviDeleteResp reply;
    const grpc::Status status = Call(
        [&](grpc::ClientContext* context) { return stub_.DeleteObject(context, request, &reply); });
    if (!status.ok()) return std::unexpected(RpcError(status));
    return std::vector<std::string>(std::make_move_iterator(reply.mutable_objects()->begin()),
                                    std::make_move_iterator(reply.mutable_objects()->end()));
  }

 private:
  void FillHeader(::proto::ZorviHeader& header) const {
    header.set_id(id_);
    header.set_token(token_);
  }

  template <class Fn>
  grpc::Status Call(Fn&& fn) {
    // Once a stop is requested no further call starts. RpcError turns this status into a kUnknown
    // error reading "purge stopped".
    if (stop_.stop_requested()) return grpc::Status(grpc::StatusCode::CANCELLED, "purge stopped");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kObjectCallDeadline);
    // Declared after the context so that it is destroyed first: its destructor waits for a running
    // callback, and TryCancel therefore cannot reach a dead context. If the stop arrives just
    // after the check above, the callback runs at once in this constructor and the call still ends
    // cancelled.
    std::stop_callback cancel(stop_, [&context] { context.TryCancel(); });
    return fn(&context);
  }

  // Must stay ahead of stub_: members are initialised in declaration order, and the stub is built
  // from this channel.
  Channel conn_;
  ::proto::ObjectServiceStub stub_;
  const std::string id_;
  const std::string token_;
  std::stop_token stop_;
};

}  // namespace

Result<std::unique_ptr<ObjectStore>> NewClientFromToken(std::string_view target,
                                                        std::string_view id, std::string_view token,
                                                        const ObjectClientOptions& options) {
  auto credentials = Credentials(options.transport);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // Dials outside the pool, so a long purge does not take connections from the node-service calls.
  // As dialling does not wait, an unreachable daemon shows up at the first listing, not here.
  auto conn = Dial(std::string(target), *credentials);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return std::make_unique<GrpcObjectStore>(std::move(*conn), std::string(id), std::string(token),
                                           options.stop);
}

Result<int64_t> GrpcStorageDaemon::PurgeBucket(std::string_view bucket, std::stop_token stop) {
  log::Infof("Start to delete order bucket data,bucket is %s", bucket);
  // Checked here because the purge does not go through Connect. Success would wrongly tell the
  // caller that the bucket is empty.
  if (!deps_.zconfig.connstorage().enable()) {
    log::Errorf("delete bucket err is %s", kDisabled);
    return Fail(ErrorKind::kUnavailable, std::string(kDisabled));
  }
  ObjectClientOptions options{.transport = Transport(deps_.zconfig.mpdserjson().supporttls()),
                              .stop = stop};
  const std::string target = TargetOf(deps_.zconfig);
  // A bucket without a record yields two empty texts, and the purge goes on with them; it is then
  // up to the daemon to answer for the empty id and token.
  auto [token_key, tessel_id] = GetSimpleToken(deps_.db, bucket);
  log::Infof("delete bucket tesselId is %s", tessel_id);
  auto client = NewClientFromToken(target, tessel_id, token_key, options);
  if (!client) {
    log::Errorf("delete bucket err is %s", client.error());
    return std::unexpected(std::move(client.error()));
  }
  // The client, and with it its connection, ends with this call.
  return DeleteBucketObjects(
      **client, "",
      PurgeOptions{.processors = deps_.processors, .clock = &deps_.clock, .stop = std::move(stop)});
}

std::unique_ptr<StorageDaemon> NewGrpcStorageDaemon(const StorageDaemonDeps& deps) {
  return std::make_unique<GrpcStorageDaemon>(deps);
}

}  // namespace keelbox::outbound
