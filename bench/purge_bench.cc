// Bucket purge throughput against the fake storage daemon: the daemon's purge
// (GrpcStorageDaemon::PurgeBucket: lister, counter, dispatcher, worker pool) side by
// side with a bare gRPC client that lists the same bucket and deletes the same keys, one key per
// request, from the same number of threads over one connection. Rounds alternate between the
// two; the medians are printed.
//
//   purge_bench [--objects N] [--rounds R] [--workers W]
//
// W is the purge's starting worker count (the processors it would see); the bare client runs W
// threads. A bucket that empties within 4 seconds never sees the pool grow, so both sides run W
// deletions at a time.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/db.h"
#include "fakes/fake_storage_daemon.h"
#include "fakes/temp_dir.h"
#include "object_service_rpc.h"
#include "outbound/storage_daemon_grpc.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace {

using namespace keelbox;
using Clock = std::chrono::steady_clock;

constexpr const char* kSpace = "tessel-bench";
constexpr const char* kToken = "token-bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

::proto::ZorviHeader Header() {
  ::proto::ZorviHeader h;
  h.set_id(kSpace);
  h.set_token(kToken);
  return h;
}

// Lists the whole bucket page by page, then deletes every key from `workers` threads sharing
// one channel. Returns the keys handed to deletion.
size_t BarePurge(const std::string& target, unsigned workers) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  ::proto::ObjectServiceStub stub(channel);
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    ::proto::ZorviListObjectsReq req;
    *req.mutable_header() = Header();
    req.mutable_request()->set_max_keys(1000);
    req.mutable_request()->set_continuation_token(token);
    ::proto::ZorviListObjectsResp resp;
    grpc::ClientContext ctx;
    if (!stub.ListObjects(&ctx, req, &resp).ok()) std::abort();
    for (const auto& o : resp.content()) keys.push_back(o.key());
    if (!resp.istruncated() || resp.content_size() == 0) break;
    token = resp.continuationtoken();
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < keys.size(); i = next++) {
        ::proto::ZorviDeleteObjectReq req;
        *req.mutable_header() = Header();
        req.mutable_request()->add_objects()->set_key(keys[i]);
        ::proto::ZorviDeleteResp resp;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        if (!stub.DeleteObject(&ctx, req, &resp).ok()) std::abort();
      }
    });
  }
  for (auto& t : threads) t.join();
  return keys.size();
}

}  // namespace

int main(int argc, char** argv) {
  size_t objects = 10000;
  int rounds = 5;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--objects")) objects = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--workers")) workers = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // The purge logs a line per object, as the daemon does; the lines go to a file.
  fakes::TempDir dir{"keelbox-purge-bench"};
  core::SystemClock clock;
  log::SetUp(dir.path() + "/log", clock, {}, uint64_t{256} << 20);

  fakes::FakeStorageDaemon fake(
      fakes::FakeStorageDaemon::Options{.port = 0, .tls = std::nullopt, .record = false});
  std::unique_ptr<db::testing::Scratch> scratch;
  std::unique_ptr<db::Db> db;
  db::testing::OpenSqlite(clock, scratch, db);
  db::StorageAccessInfoEntity bucket;
  bucket.bucket = "sharebucket1";
  bucket.tessel_id = kSpace;
  bucket.token_key = kToken;
  if (!db->Create(bucket)) return 1;

  keelbox::proto::ZConfig zconfig;
  zconfig.mutable_connstorage()->set_enable(true);
  zconfig.mutable_connstorage()->set_storageipaddress(fake.host());
  zconfig.mutable_connstorage()->set_storageserveraddress(fake.port_suffix());
  core::EnvSettings env;
  env.admin_token_prefix = "BENCHPREFIX";
  core::Paths paths{dir.path()};
  outbound::GrpcStorageDaemon daemon({zconfig, env, paths, clock, *db, workers});

  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    fake.AddObjects(kSpace, objects);
    auto t0 = Clock::now();
    auto count = daemon.PurgeBucket("sharebucket1");
    const double s_ours = Seconds(Clock::now() - t0);
    if (!count || static_cast<size_t>(*count) != objects || !fake.Objects(kSpace).empty()) {
      std::fprintf(stderr, "purge failed\n");
      return 1;
    }
    fake.AddObjects(kSpace, objects);
    t0 = Clock::now();
    const size_t n = BarePurge(fake.address(), workers);
    const double s_bare = Seconds(Clock::now() - t0);
    if (n != objects || !fake.Objects(kSpace).empty()) return 1;
    ours.push_back(objects / s_ours);
    bare.push_back(objects / s_bare);
    std::fprintf(stderr, "round %d: purge %.0f objects/s, bare client %.0f objects/s\n", r + 1,
                 ours.back(), bare.back());
  }
  const double m_ours = Median(ours), m_bare = Median(bare);
  std::fprintf(stderr,
               "median of %d rounds, %zu objects, %u workers: purge %.0f objects/s, bare client "
               "%.0f objects/s, ratio %.0f%%\n",
               rounds, objects, workers, m_ours, m_bare, 100 * m_ours / m_bare);
  log::Flush();
  return 0;
}
