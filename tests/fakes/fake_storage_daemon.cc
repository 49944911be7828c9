#include "fakes/fake_storage_daemon.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "object_service_rpc.h"
#include "powd.grpc.pb.h"

namespace keelbox::fakes {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Bounds the wait at the hold gate, so a test that sends fewer calls than it asked HoldCalls for
// goes on instead of hanging.
constexpr auto kHoldLimit = std::chrono::seconds(10);
constexpr int64_t kDefaultPageKeys = 1000;

// An index of -1 picks the singular getter and 0 or more picks an element of a repeated field;
// reflection treats the wrong kind of getter as a fatal error. Floating-point values get six
// decimals, so 0.5 becomes "0.500000", and an enum gives its name rather than its number.
std::string ScalarText(const Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnum(m, f, index)->name() : r->GetEnum(m, f)->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return {};
}

// Walks the message depth first and builds dotted paths. ListFields returns only fields that are
// present, so an empty repeated field, or a plain proto3 scalar at its default, leaves no entry at
// all. Two objects with keys "a" and "b" give "objects.0.key" = "a" and "objects.1.key" = "b",
// while repeated numbers 3 and 4 share one entry, "3,4".
void Flatten(const Message& m, const std::string& prefix, std::map<std::string, std::string>& out) {
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const std::string name = prefix + f->name();
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        for (int i = 0; i < n; ++i) {
          Flatten(r->GetRepeatedMessage(m, f, i), name + "." + std::to_string(i) + ".", out);
        }
      } else {
        std::string joined;
        for (int i = 0; i < n; ++i) {
          if (i > 0) joined += ',';
          joined += ScalarText(m, f, i);
        }
        out[name] = std::move(joined);
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      Flatten(r->GetMessage(m, f), name + ".", out);
    } else {
      out[name] = ScalarText(m, f, -1);
    }
  }
}

grpc::Status Failed(const std::string& message) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, message);
}

}  // namespace

// The members up to `server` are set by the constructor and do not change afterwards; those
// declared after `mu` are guarded by it.
struct FakeStorageDaemon::Impl {
  class Powd;
  class Objects;

  bool record = true;
  int port = 0;
  std::unique_ptr<Powd> powd;
  std::unique_ptr<Objects> objects_service;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  std::condition_variable cv;  // the hold gate opened, or the fake is stopping
  bool stopping = false;
  // Scripted answers.
  std::string peer_id;
  std::map<std::string, std::string> tessel_ids;
  std::vector<FakeMinerInfo> miner_infos;
  std::string bucket_status = "success";
  std::vector<outbound::FileCount> file_counts;
  std::vector<outbound::BackendInfo> backends;
  // Method name to error message. std::less<> lets Enter look up a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> errors;
  std::map<std::string, std::set<std::string>, std::less<>> spaces;
  std::map<std::string, size_t, std::less<>> next_number;
  std::set<std::string> denied;
  std::string list_error;
  size_t list_error_after = 0;
  // Pages listed since the last SetListError, over all spaces together; a failed listing does not
  // count.
  size_t pages_served = 0;
  std::chrono::milliseconds delay{0};
  size_t hold_n = 0;
  size_t hold_arrived = 0;
  // Goes up by one each time the gate opens. A waiter compares it with the number it saw on
  // arrival, so it still notices the opening if HoldCalls arms the gate again before it wakes.
  uint64_t hold_generation = 0;
  // Received.
  std::vector<StorageCall> calls;
  std::map<std::string, size_t, std::less<>> counts;
  std::set<std::string> peers;

  // Records the call, waits as scripted, and returns the scripted error of the method, if any.
  std::optional<grpc::Status> Enter(std::string_view method, grpc::ServerContext* context,
                                    const Message& request) {
    // One lock covers the count, the record and the gate, so `calls` is in the order in which
    // calls got here. Both waits below release it, which lets other calls arrive and setters run
    // meanwhile.
    std::unique_lock lock(mu);
    if (auto it = counts.find(method); it != counts.end()) {
      ++it->second;
    } else {
      counts.emplace(std::string(method), 1);
    }
    if (record) {
      StorageCall call;
      call.method = std::string(method);
      call.request = request.ShortDebugString();
      Flatten(request, "", call.fields);
      call.peer = context->peer();
      peers.insert(call.peer);
      calls.push_back(std::move(call));
    }
    // With HoldCalls(3) the first two calls raise hold_arrived to 1 and 2 and wait. The third
    // raises it to 3, zeroes both counters so that later calls pass straight through, and wakes
    // the other two.
    if (hold_n > 0) {
      if (++hold_arrived >= hold_n) {
        hold_n = 0;
        hold_arrived = 0;
        ++hold_generation;
        cv.notify_all();
      } else {
        const uint64_t generation = hold_generation;
        // After a timeout the call carries on, but hold_n and hold_arrived stay as they are, so
        // the gate remains armed and a later call can still complete the count.
        cv.wait_for(lock, kHoldLimit, [&] { return stopping || hold_generation != generation; });
      }
    }
    // Waiting on the condition variable rather than sleeping lets the destructor cut the delay
    // short. The predicate ignores wake-ups meant for the gate.
    if (delay.count() > 0) {
      cv.wait_for(lock, delay, [&] { return stopping; });
    }
    // Looked up after the waits, so a SetError made while a call is held applies to that call.
    auto it = errors.find(method);
    if (it != errors.end()) return Failed(it->second);
    return std::nullopt;
  }
};

class FakeStorageDaemon::Impl::Powd final : public ::proto::PowdService::Service {
 public:
  explicit Powd(Impl& impl) : impl_(impl) {}

  grpc::Status GetHostID(grpc::ServerContext* context, const ::proto::HostIDRequest* request,
                         ::proto::HostIDReply* reply) override {
    // Enter has released the mutex by the time it returns. Handlers must lock after it and not
    // around it, because std::mutex is not recursive.
    if (auto st = impl_.Enter("GetHostID", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    reply->set_peerid(impl_.peer_id);
    return grpc::Status::OK;
  }

  grpc::Status GetID(grpc::ServerContext* context, const ::proto::IDRequest* request,
                     ::proto::IDResponse* reply) override {
    if (auto st = impl_.Enter("GetID", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    reply->set_id(request->id());
    auto it = impl_.tessel_ids.find(request->id());
    // An order without a scripted id still gets an OK reply that echoes the order id, with
    // tesselid left unset.
    if (it != impl_.tessel_ids.end()) reply->set_tesselid(it->second);
    return grpc::Status::OK;
  }

  grpc::Status SetMinerDS(grpc::ServerContext* context, const ::proto::MinerDSSet* request,
                          ::proto::MinerInfos* reply) override {
    if (auto st = impl_.Enter("SetMinerDS", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    // The request does not influence the reply; it can be checked only through the recorded call.
    for (const auto& info : impl_.miner_infos) {
      auto* out = reply->add_minerinfos();
      out->set_id(info.id);
      out->set_addr(info.addr);
      out->set_size(info.size);
      auto* auth = out->mutable_auth();
      auth->set_accesskey(info.access_key);
      auth->set_secretkey(info.secret_key);
      auth->set_sessiontoken(info.session_token);
    }
    return grpc::Status::OK;
  }

  grpc::Status MakeBucket(grpc::ServerContext* context, const ::proto::BucketReq* request,
                          ::proto::BucketResp* reply) override {
    if (auto st = impl_.Enter("MakeBucket", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    // The status travels inside a successful reply. To make the RPC itself fail, a test uses
    // SetError("MakeBucket", ...).
    reply->set_status(impl_.bucket_status);
    return grpc::Status::OK;
  }

  grpc::Status GroupByIds(grpc::ServerContext* context, const ::proto::RequestIds* request,
                          ::proto::GroupByIdResponse* reply) override {
    if (auto st = impl_.Enter("GroupByIds", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    for (const auto& c : impl_.file_counts) {
      auto* out = reply->add_contents();
      out->set_id(c.id);
      out->set_total(c.total);
      out->set_count(c.count);
    }
    return grpc::Status::OK;
  }

  grpc::Status ListBackendInfo(grpc::ServerContext* context, const ::proto::ListBackendReq* request,
                               ::proto::ListBackendResp* reply) override {
    if (auto st = impl_.Enter("ListBackendInfo", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    for (const auto& b : impl_.backends) {
      auto* out = reply->add_backends();
      out->set_bucket(b.bucket);
      out->set_endpoint(b.endpoint);
      out->set_sizeinbytes(b.size_in_bytes);
      out->set_usedinbytes(b.used_in_bytes);
      out->set_remaininbytes(b.remain_in_bytes);
      out->set_isautoencrypt(b.is_auto_encrypt);
      out->set_id(b.id);
    }
    return grpc::Status::OK;
  }

 private:
  Impl& impl_;
};

class FakeStorageDaemon::Impl::Objects final : public ::proto::ObjectServiceBase {
 public:
  explicit Objects(Impl& impl) : impl_(impl) {}

  grpc::Status ListObjects(grpc::ServerContext* context,
                           const ::proto::ZorviListObjectsReq* request,
                           ::proto::ZorviListObjectsResp* reply) override {
    if (auto st = impl_.Enter("ListObjects", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    // With after_pages = 2 the first two listings see pages_served at 0 and 1 and succeed; the
    // third sees 2 and fails. Since a failure does not raise the count, later listings fail as
    // well until SetListError is called again.
    if (!impl_.list_error.empty() && impl_.pages_served >= impl_.list_error_after) {
      return Failed(impl_.list_error);
    }
    ++impl_.pages_served;
    const auto& req = request->request();
    const int64_t max_keys = req.max_keys() > 0 ? req.max_keys() : kDefaultPageKeys;
    reply->set_prefix(req.prefix());
    reply->set_maxkeys(max_keys);
    auto space = impl_.spaces.find(request->header().id());
    // An unknown space counts as a served page and lists as empty and not truncated, without an
    // error.
    if (space == impl_.spaces.end()) return grpc::Status::OK;
    const auto& keys = space->second;
    const std::string& prefix = req.prefix();
    // The set is sorted, so keys that share a prefix lie side by side: the walk starts at the
    // first candidate and can stop at the first key without the prefix. upper_bound resumes
    // strictly after the token, which works even if that key was deleted between two pages.
    auto it = req.continuation_token().empty() ? keys.lower_bound(prefix)
                                               : keys.upper_bound(req.continuation_token());
    int64_t taken = 0;
    std::string last;
    for (; it != keys.end() && it->starts_with(prefix); ++it) {
      // Tested before a key is added, so a page is truncated only when another matching key really
      // follows. Five keys with max_keys 2 give pages of 2, 2 and 1; four keys give 2 and 2, and
      // the second is already the last.
      if (taken == max_keys) {
        reply->set_istruncated(true);
        reply->set_continuationtoken(last);
        reply->set_nextmarker(last);
        break;
      }
      reply->add_content()->set_key(*it);
      last = *it;
      ++taken;
    }
    return grpc::Status::OK;
  }

  grpc::Status DeleteObject(grpc::ServerContext* context,
                            const ::proto::ZorviDeleteObjectReq* request,
                            ::proto::ZorviDeleteResp* reply) override {
    if (auto st = impl_.Enter("DeleteObject", context, *request)) return *st;
    std::lock_guard lock(impl_.mu);
    auto& keys = impl_.spaces[request->header().id()];
    // All keys are checked before the first one is erased, so a single denied key makes the whole
    // request fail with nothing deleted.
    for (const auto& object : request->request().objects()) {
      if (impl_.denied.contains(object.key())) return Failed("permission error");
    }
    for (const auto& object : request->request().objects()) {
      // The reply names just the keys that were there. A missing key is skipped without an error,
      // and a key given twice is reported once.
      if (keys.erase(object.key()) > 0) reply->add_objects(object.key());
    }
    return grpc::Status::OK;
  }

 private:
  Impl& impl_;
};

FakeStorageDaemon::FakeStorageDaemon() : FakeStorageDaemon(Options{}) {}

FakeStorageDaemon::FakeStorageDaemon(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->record = options.record;
  // The builder keeps raw pointers to the services, so Impl must own them for as long as the
  // server runs.
  impl_->powd = std::make_unique<Impl::Powd>(*impl_);
  impl_->objects_service = std::make_unique<Impl::Objects>(*impl_);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // gRPC writes the port it bound into impl_->port during BuildAndStart, which is how a requested
  // port 0 turns into a real number. It stays 0 when binding fails, hence the check below.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), credentials, &impl_->port);
  builder.RegisterService(impl_->powd.get());
  builder.RegisterService(impl_->objects_service.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    throw std::runtime_error("fake storage daemon: cannot listen on 127.0.0.1:" +
                             std::to_string(options.port));
  }
}

// The flag is set under the mutex so that a handler about to wait cannot miss it. Held and delayed
// calls must be released first, or Wait would sit until their time ran out; once Wait returns,
// Impl can be destroyed.
FakeStorageDaemon::~FakeStorageDaemon() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

int FakeStorageDaemon::port() const { return impl_->port; }

void FakeStorageDaemon::SetPeerId(std::string peer_id) {
  std::lock_guard lock(impl_->mu);
  impl_->peer_id = std::move(peer_id);
}

void FakeStorageDaemon::SetTesselId(std::string order_id, std::string tessel_id) {
  std::lock_guard lock(impl_->mu);
  impl_->tessel_ids[std::move(order_id)] = std::move(tessel_id);
}

void FakeStorageDaemon::SetMinerInfos(std::vector<FakeMinerInfo> infos) {
  std::lock_guard lock(impl_->mu);
  impl_->miner_infos = std::move(infos);
}

void FakeStorageDaemon::SetBucketStatus(std::string status) {
  std::lock_guard lock(impl_->mu);
  impl_->bucket_status = std::move(status);
}

void FakeStorageDaemon::SetFileCounts(std::vector<outbound::FileCount> counts) {
  std::lock_guard lock(impl_->mu);
  impl_->file_counts = std::move(counts);
}

void FakeStorageDaemon::SetBackends(std::vector<outbound::BackendInfo> backends) {
  std::lock_guard lock(impl_->mu);
  impl_->backends = std::move(backends);
}

// The name must match the string the handler passes to Enter, such as "GetID"; an unknown name is
// stored without complaint and has no effect.
void FakeStorageDaemon::SetError(std::string method, std::string message) {
  std::lock_guard lock(impl_->mu);
  if (message.empty()) {
    impl_->errors.erase(method);
  } else {
    impl_->errors[std::move(method)] = std::move(message);
  }
}

void FakeStorageDaemon::AddObjects(const std::string& space_id, size_t count,
                                   std::string_view prefix) {
  std::lock_guard lock(impl_->mu);
  auto& keys = impl_->spaces[space_id];
  // The counter belongs to the space, not to the prefix: two keys with "a-" and then one with "b-"
  // give a-000000, a-000001 and b-000002. Deletions do not turn it back.
  size_t& next = impl_->next_number[space_id];
  char number[32];
  for (size_t i = 0; i < count; ++i, ++next) {
    // Zero padding makes the text order equal the numeric order up to 999999. The next number has
    // seven digits, and "1000000" sorts before "999999".
    std::snprintf(number, sizeof number, "%06zu", next);
    keys.insert(std::string(prefix) + number);
  }
}

void FakeStorageDaemon::PutObjects(const std::string& space_id,
                                   const std::vector<std::string>& keys) {
  std::lock_guard lock(impl_->mu);
  // Keys already present are kept once, and the counter used by AddObjects does not move.
  impl_->spaces[space_id].insert(keys.begin(), keys.end());
}

std::vector<std::string> FakeStorageDaemon::Objects(const std::string& space_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->spaces.find(space_id);
  if (it == impl_->spaces.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void FakeStorageDaemon::SetPermissionDenied(std::vector<std::string> keys) {
  std::lock_guard lock(impl_->mu);
  // Replaces the earlier list, so an empty vector allows every deletion again.
  impl_->denied = std::set<std::string>(keys.begin(), keys.end());
}

void FakeStorageDaemon::SetListError(std::string message, size_t after_pages) {
  std::lock_guard lock(impl_->mu);
  impl_->list_error = std::move(message);
  impl_->list_error_after = after_pages;
  // Starts the page count afresh, so after_pages is measured from this call and not from the start
  // of the fake.
  impl_->pages_served = 0;
}

void FakeStorageDaemon::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void FakeStorageDaemon::HoldCalls(size_t n) {
  std::lock_guard lock(impl_->mu);
  // Calls already waiting are not released here, since the generation stays the same; they leave
  // at the next opening or at their time limit. Passing 0 disarms the gate for calls still to
  // come.
  impl_->hold_n = n;
  impl_->hold_arrived = 0;
}

std::vector<StorageCall> FakeStorageDaemon::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<StorageCall> FakeStorageDaemon::Calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StorageCall> out;
  for (const auto& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

size_t FakeStorageDaemon::CallCount(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(method);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::set<std::string> FakeStorageDaemon::Peers() const {
  std::lock_guard lock(impl_->mu);
  // Filled only while recording is on, unlike the counts.
  return impl_->peers;
}

void FakeStorageDaemon::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  // Clears only what was received; scripted answers, stored objects and the state of the gate
  // stay.
  impl_->calls.clear();
  impl_->counts.clear();
  impl_->peers.clear();
}

}  // namespace keelbox::fakes
