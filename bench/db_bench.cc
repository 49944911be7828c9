// The reads every device-token check makes, on a SQLite database like the appliance's: all rows
// of "storage_access_info" (the three buckets) and the first "crest_global" row by device id.
// And the writes of the long jobs' road: what a handler writes when it accepts a job (the
// service row moved to its transitional word, a task row) and what a loop writes around the
// work (the task to "process", then to "finish"); each statement is its own transaction, as
// in the daemon, so these measure the cost of a commit at the configured synchronous level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/paths.h"
#include "db/db.h"
#include "db/task_rows.h"

namespace keelbox::db {
namespace {

constexpr const char* kDeviceId = "3a5f0c9e1b7d2a4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f";

class BenchDb {
 public:
  BenchDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "keelbox-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    core::ServerConfig config;
    config.datasource.driver_name = "sqlite3";
    config.datasource.database = "keelbox.db";
    auto db = OpenDb(config, "/opt/keelbox/db/", core::Paths(root_), clock_);
    if (!db) std::abort();
    db_ = std::move(*db);
    for (const char* bucket : {"mybucket", "sharebucket1", "sharebucket2"}) {
      StorageAccessInfoEntity b;
      b.bucket = bucket;
      b.token_key = "tk-" + std::string(bucket) + "-0123456789";
      b.access_key = "AK0123456789";
      b.secret_key = "SK0123456789abcdef";
      b.s_type = "crest";
      b.typ = "20";
      b.tessel_id = "bafyreib2rxk3rybk3aobmv5cjuql3bm2twh4jo5uxgf6gebtsbuqkyokpm";
      if (!db_->Create(b)) std::abort();
    }
    CrestEntity c;
    c.device_id = kDeviceId;
    c.device_type = "crest";
    c.device_name = "tessel_crest_ab12c";
    c.init_device_name = c.device_name;
    c.ipaddress = "192.168.1.20";
    c.mac_address = "a8:5e:45:01:02:03";
    c.peer_id = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
    c.baseboard_uuid = "03000200-0400-0500-0006-000700080009";
    c.hostname = "crest";
    c.os = "Ubuntu 22.04.4 LTS";
    c.username = "root";
    c.status = 1;
    if (!db_->Create(c)) std::abort();
    ServiceEntity svc;
    svc.device_type = "tessel_crest";
    svc.svc_state = "finish";
    auto id = db_->Create(svc);
    if (!id) std::abort();
    service_id_ = *id;
  }
  int64_t service_id() const { return service_id_; }
  ~BenchDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Db& db() { return *db_; }

 private:
  std::string root_;
  core::SystemClock clock_;
  std::unique_ptr<Db> db_;
  int64_t service_id_ = 0;
};

BenchDb& Shared() {
  static BenchDb* db = new BenchDb();
  return *db;
}

void BM_AllBuckets(benchmark::State& state) {
  Db& db = Shared().db();
  for (auto _ : state) {
    auto rows = db.Find<StorageAccessInfoEntity>();
    if (!rows || rows->size() != 3) state.SkipWithError("bucket read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_AllBuckets);
BENCHMARK(BM_AllBuckets)->Threads(2);

void BM_DeviceById(benchmark::State& state) {
  Db& db = Shared().db();
  const std::string device_id = kDeviceId;
  for (auto _ : state) {
    auto row = db.First<CrestEntity>("device_id=?", {device_id});
    if (!row) state.SkipWithError("device read failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_DeviceById);
BENCHMARK(BM_DeviceById)->Threads(2);

// A handler accepting a long job: the service row to "upgrading", a "started" task row.
void BM_AcceptJob(benchmark::State& state) {
  Db& db = Shared().db();
  const int64_t id = Shared().service_id();
  ServiceEntity change;
  change.svc_state = "upgrading";
  for (auto _ : state) {
    if (!db.Updates(change, "id=?", {id})) state.SkipWithError("service update failed");
    if (!CreateTask(db, kTaskObjSvc, kTaskTypeDeploy)) state.SkipWithError("task insert failed");
  }
}
BENCHMARK(BM_AcceptJob);

// A loop around the work: the task to "process", then to "finish" with its result.
void BM_TaskProcessFinish(benchmark::State& state) {
  Db& db = Shared().db();
  auto task = CreateTask(db, kTaskObjSvc, kTaskTypeDeploy);
  if (!task) state.SkipWithError("task insert failed");
  for (auto _ : state) {
    if (!SetTaskProcess(db, *task)) state.SkipWithError("task update failed");
    if (!FinishTask(db, *task, true)) state.SkipWithError("task update failed");
  }
}
BENCHMARK(BM_TaskProcessFinish);

}  // namespace
}  // namespace keelbox::db

BENCHMARK_MAIN();
