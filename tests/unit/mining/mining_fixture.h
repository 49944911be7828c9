/*
 * Builds a complete box for the mining jobs: config, database rows, buckets, a daemon client and a
 * cloud that answers on loopback. SetUp fills the config and the tables with known values, and
 * Deps() bundles them with the fixture's clients and locks for the job under test. Tests then add
 * shares, run a job and read the outcome from the rows, the recorded calls of the fakes and the
 * command runner. RunTogether and cloud_delay_ms_ work as a pair to make requests overlap.
 */
#pragma once

// The mining jobs against the real storage-daemon client on the fake daemon, a fake cloud (with
// its pool service) on a loopback port, scripted commands and a scratch database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/net_interfaces.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_runner.h"
#include "mining/mining_deps.h"
#include "outbound/cloud_http.h"
#include "unit/outbound/cloud_test_support.h"
#include "unit/outbound/daemon_fixture.h"

namespace keelbox::mining::testing {

inline constexpr const char* kMpdConfig = "/opt/zorvi/mpd/config.json";
// Given both to env_, which the jobs use, and to the fake cloud, so that the two sides agree on
// pool signatures.
inline const std::string kPoolToken = "pool-sign-tok-16";

class MiningTest : public outbound::testing::DaemonTest {
 protected:
  void SetUp() override {
    // Has to come first: the config, paths and database used below belong to the base fixture.
    DaemonTest::SetUp();
    env_.pool_sign_token = kPoolToken;
    env_.platform_sign_token = outbound::testing::kPlatformToken;
    env_.user_token_key = outbound::testing::kUserKey;
    outbound::testing::PointAt(zconfig_, cloud_);
    zconfig_.mutable_mpdserjson()->set_path(kMpdConfig);
    zconfig_.mutable_mpdserjson()->set_name("zorvi_mpd");
    zconfig_.mutable_mpdserjson()->set_storagemax("100");
    zconfig_.mutable_mpdserjson()->set_default_miner_path2("/data/sharebucket1");
    const std::filesystem::path file = paths_.Resolve(kMpdConfig);
    // An ofstream does not create missing directories; without this the config would silently not
    // be written.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"auth": {}, "fs": {}, "db": {}, "miners": []})";

    // The tests reckon with these values: 500 is the disk that shares are taken from, the address
    // turns up in the registration body and the device id in the removal path.
    db::CrestEntity crest;
    crest.device_id = "device-1";
    crest.data_disk_size = "500";
    crest.ipaddress = "192.168.1.20";
    crest.peer_id = "peer-1";
    ASSERT_TRUE(db_->Create(crest).has_value());
    db::VersionEntity version;
    version.components = "zorvi_mpd";
    // Must pass the version check of a share request, which refuses "0.3.1".
    version.version = "0.3.2-rc1";
    ASSERT_TRUE(db_->Create(version).has_value());
    // One bucket of the owner's and two that can be lent, each with its own tessel and token, so a
    // mix-up between them shows.
    AddBucket("mybucket", "tessel-self", "token-self");
    AddBucket("sharebucket1", "tessel-rent", "token-rent");
    AddBucket("sharebucket2", "tessel-rent2", "token-rent2");
    daemon_ = MakeDaemon();
  }

  // Dereferences daemon_, so it may be called only after SetUp. Every bundle refers to the same
  // two mutexes, which cannot be copied; that is what lets calls on several threads exclude each
  // other although each builds its own.
  MiningDeps Deps() {
    return MiningDeps{
        daemon_conf::ConfFiles{
            appliance::BoxContext{{paths_, clock_, runner_, net_, curl_, env_}, zconfig_}, *db_,
            mpd_conf_lock_, nullptr},
        cloud_deps_, *daemon_, share_lock_};
  }

  // A share (or stake) row in `status`.
  int64_t AddShare(const std::string& space, const std::string& status, bool stake = false,
                   const std::string& bucket = "sharebucket1") {
    // Writes the share row only; a job that works from a task needs one created as well.
    db::MinerRegisterEntity share;
    share.space = space;
    share.status = status;
    share.is_stake = stake;
    share.bucket = bucket;
    share.miner_pool_name = std::string(fakes::FakeCloud::kPoolName);
    EXPECT_TRUE(db_->Create(share).has_value());
    return share.id;
  }

  // The id must exist, since the result is dereferenced unchecked.
  db::MinerRegisterEntity Share(int64_t id) {
    return *db_->First<db::MinerRegisterEntity>("id=?", {id});
  }

  size_t Restarts() { return runner_.CountOf({"docker", "start", "zorvi_mpd"}); }

  // Runs `fn` on `n` threads released together; returns how many returned true.
  template <class F>
  int RunTogether(int n, F fn) {
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      // Each thread counts itself in and spins until all n are there, so none gets a head start
      // from being created first. Capturing locals by reference is sound because every thread is
      // joined before they go out of scope.
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        if (fn()) ok.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  }

  // Milliseconds the fake cloud waits before it answers: wide enough a window for requests
  // that run at once to race between their checks and their writes.
  std::atomic<int> cloud_delay_ms_{0};
  // The hook reads cloud_delay_ms_, which is declared above so that it is destroyed after the
  // cloud. It is atomic because a test may set it while calls are being answered.
  fakes::FakeCloud cloud_{{.user_token_key = outbound::testing::kUserKey,
                           .platform_sign_token = outbound::testing::kPlatformToken,
                           .pool_sign_token = kPoolToken,
                           .on_call = [this](const fakes::FakeCloud::Call&) {
                             if (int ms = cloud_delay_ms_.load(); ms > 0) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                             }
                           }}};
  // Commands that no test has scripted count as successful, so a job's docker calls pass without
  // any setup.
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::CurlHttpClient curl_;
  // Short limits keep a hanging call from stalling the suite, yet leave ample room for the 100 ms
  // delays of the concurrency tests.
  outbound::CloudHttp http_{curl_,
                            {.plain = std::chrono::seconds(2),
                             .pooled = std::chrono::seconds(2),
                             .short_limit = std::chrono::seconds(2),
                             .limited = std::chrono::seconds(2)}};
  // Built from members declared above it, so its place after curl_ and http_ must be kept.
  outbound::CloudDeps cloud_deps_{zconfig_, env_, paths_, clock_, http_};
  std::mutex mpd_conf_lock_;
  std::mutex share_lock_;
  std::unique_ptr<outbound::GrpcStorageDaemon> daemon_;
};

}  // namespace keelbox::mining::testing
