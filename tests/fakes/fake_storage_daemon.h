#pragma once

// A storage daemon on a loopback port: a real gRPC server of its node service (PowdService) and
// its object service (Service), with recorded calls and scripted answers. Safe for use from many
// threads. gRPC stays inside fake_storage_daemon.cc.
//
//   fakes::FakeStorageDaemon daemon;
//   daemon.SetPeerId("12D3KooWfake");
//   daemon.AddObjects("tessel-1", 2500);                  // the space of header Id "tessel-1"
//   zconfig.mutable_connstorage()->set_storageipaddress(daemon.host());
//   zconfig.mutable_connstorage()->set_storageserveraddress(daemon.port_suffix());
//   ...
//   EXPECT_EQ(daemon.Calls("GetID")[0].Field("typ"), "48");

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/tls_identity.h"
#include "outbound/storage_daemon_types.h"

namespace keelbox::fakes {

// One call as the fake received it.
struct StorageCall {
  // "GetHostID", "GetID", "SetMinerDS", "MakeBucket", "GroupByIds", "ListBackendInfo",
  // "ListObjects" or "DeleteObject".
  std::string method;
  std::string request;  // the request in protobuf text form, on one line
  // The request's set fields by path ("id", "header.token", "request.max_keys",
  // "request.objects.0.key"); repeated scalars joined with ",".
  std::map<std::string, std::string> fields;
  std::string peer;  // the client's address, "ipv4:127.0.0.1:50312": one per connection

  // The value at `path`; empty when the field was not set.
  std::string Field(std::string_view path) const {
    auto it = fields.find(std::string(path));
    return it == fields.end() ? std::string() : it->second;
  }
};

// A backend in the resize reply, with its S3 credentials.
struct FakeMinerInfo {
  std::string id;
  std::string addr;
  int64_t size = 0;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};

class FakeStorageDaemon {
 public:
  struct Options {
    int port = 0;                    // 0: a free port
    std::optional<TlsIdentity> tls;  // serve TLS only, with this certificate
    bool record = true;              // keep every call; off for long runs (counts are kept)
  };

  // Throws std::runtime_error when the port cannot be bound.
  FakeStorageDaemon();
  explicit FakeStorageDaemon(Options options);
  // Opens every held call and stops the server.
  ~FakeStorageDaemon();
  FakeStorageDaemon(const FakeStorageDaemon&) = delete;
  FakeStorageDaemon& operator=(const FakeStorageDaemon&) = delete;

  int port() const;
  std::string host() const { return "127.0.0.1"; }
  std::string port_suffix() const { return ":" + std::to_string(port()); }
  std::string address() const { return host() + port_suffix(); }

  // ---- node service answers ----
  void SetPeerId(std::string peer_id);
  // GetID of `order_id` answers `tessel_id`; orders not set answer an empty id.
  void SetTesselId(std::string order_id, std::string tessel_id);
  void SetMinerInfos(std::vector<FakeMinerInfo> infos);           // the SetMinerDS reply
  void SetBucketStatus(std::string status);                       // the MakeBucket reply
  void SetFileCounts(std::vector<outbound::FileCount> counts);    // the GroupByIds reply
  void SetBackends(std::vector<outbound::BackendInfo> backends);  // the ListBackendInfo reply
  // Every later call of `method` fails with status UNKNOWN and `message`; empty clears.
  void SetError(std::string method, std::string message);

  // ---- object service: the objects of each space (the request header's Id) ----
  // Adds keys `prefix` + a six-digit number (000000, 000001, ...) after those already added.
  void AddObjects(const std::string& space_id, size_t count, std::string_view prefix = "object-");
  void PutObjects(const std::string& space_id, const std::vector<std::string>& keys);
  // The keys left, in order. A listing returns them in this order, max_keys per page (1000
  // when 0), with the page's last key as its continuation token while more are left.
  std::vector<std::string> Objects(const std::string& space_id) const;
  // A deletion of any of these keys answers "permission error" (status UNKNOWN) and keeps it.
  void SetPermissionDenied(std::vector<std::string> keys);
  // Listings fail with status UNKNOWN and `message` once `after_pages` pages were served;
  // empty clears.
  void SetListError(std::string message, size_t after_pages = 0);

  // ---- timing ----
  // Every call waits this long before it answers.
  void SetDelay(std::chrono::milliseconds delay);
  // The next `n` calls wait until all `n` are under way at once (at most 10 s), then all
  // answer; later calls do not wait. Lets a test hold `n` connections busy together.
  void HoldCalls(size_t n);

  // ---- what was received ----
  std::vector<StorageCall> Calls() const;
  std::vector<StorageCall> Calls(std::string_view method) const;
  size_t CallCount(std::string_view method) const;  // also when recording is off
  std::set<std::string> Peers() const;              // distinct client addresses seen
  void ClearCalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbox::fakes
