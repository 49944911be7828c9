// The expiry of shares against the fake storage daemon: expired shares are purged, shrunk and
// handed back; a failed purge leaves the share and the daemon alone.

#include "mining/share_expiry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/net_interfaces.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "unit/outbound/daemon_fixture.h"

namespace keelbox::mining {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMpdConfig = "/opt/zorvi/mpd/config.json";

// A fixture of its own beside MiningTest, since expiry needs the daemon and the database but no
// cloud.
class ShareExpiryTest : public outbound::testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    zconfig_.mutable_mpdserjson()->set_path(kMpdConfig);
    zconfig_.mutable_mpdserjson()->set_name("zorvi_mpd");
    zconfig_.mutable_mpdserjson()->set_storagemax("1000");
    const std::filesystem::path file = paths_.Resolve(kMpdConfig);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"auth": {}, "fs": {}, "db": {}, "miners": []})";

    db::CrestEntity crest;
    crest.device_id = "device-1";
    crest.data_disk_size = "500";
    ASSERT_TRUE(db_->Create(crest).has_value());
    AddBucket("mybucket", "tessel-self", "token-self");
    // The only lent bucket with a record here; a share in "sharebucket2" serves just as space
    // taken from the disk.
    AddBucket("sharebucket1", "tessel-rent", "token-rent");
    daemon_ = MakeDaemon();
  }

  // Shares are written as already joined. A term of 0 weeks ends at once, so advancing the clock
  // by a second makes the share expired.
  int64_t AddShare(const std::string& bucket, int64_t weeks, bool stake = false) {
    db::MinerRegisterEntity share;
    share.bucket = bucket;
    share.space = "100";
    share.status = "finish";
    share.expire_on_week = weeks;
    share.is_stake = stake;
    EXPECT_TRUE(db_->Create(share).has_value());
    return share.id;
  }

  std::string StatusOf(int64_t id) {
    return db_->First<db::MinerRegisterEntity>("id=?", {id})->status;
  }

  // One pass of the expiry at the clock's present time; tests move the clock first.
  void Run() {
    const daemon_conf::ConfFiles conf{
        appliance::BoxContext{{paths_, clock_, runner_, net_, http_, env_}, zconfig_}, *db_,
        mpd_conf_lock_, nullptr};
    PurgeExpiredShares({conf, *daemon_});
  }

  size_t Restarts() { return runner_.CountOf({"docker", "start", "zorvi_mpd"}); }

  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  // Offline on purpose: the expiry has to manage without any request to the cloud.
  core::OfflineHttpClient http_;
  std::mutex mpd_conf_lock_;
  std::unique_ptr<outbound::GrpcStorageDaemon> daemon_;
};

TEST_F(ShareExpiryTest, ExpiredShareIsPurgedShrunkAndHandedBack) {
  const int64_t expired = AddShare("sharebucket1", 0, /*stake=*/true);
  // Must survive the pass, and its 100 GB must stay out of what the owner gets back.
  const int64_t running = AddShare("sharebucket2", 4);
  db::StakeMinerEntity stake;
  stake.status = "finish";
  ASSERT_TRUE(db_->Create(stake).has_value());
  fake_.AddObjects("tessel-rent", 1200);
  clock_.Advance(1s);

  fakes::LogCapture log(clock_);
  Run();

  EXPECT_TRUE(fake_.Objects("tessel-rent").empty());
  EXPECT_EQ(StatusOf(expired), "expire");
  EXPECT_EQ(StatusOf(running), "finish");
  // The expired share is a stake, so its record in the stake table has to expire with it.
  EXPECT_EQ(db_->First<db::StakeMinerEntity>()->status, "expire");
  // The lent bucket goes to 0; the owner's space gets back the disk less the other share.
  const auto resizes = fake_.Calls("SetMinerDS");
  // The lent bucket is shrunk before the owner's grows, so the two never claim the same space.
  ASSERT_EQ(resizes.size(), 2u);
  EXPECT_EQ(resizes[0].Field("bucket"), "sharebucket1");
  EXPECT_EQ(resizes[0].Field("resize"), "");  // 0 is not sent on the wire
  EXPECT_EQ(resizes[1].Field("bucket"), "mybucket");
  // 500 less the 100 of the share still running gives 400 GiB.
  EXPECT_EQ(resizes[1].Field("resize"), std::to_string((500 - 100) * (int64_t{1} << 30)));
  EXPECT_EQ(Restarts(), 1u);
  EXPECT_TRUE(log.Has(
      "INFO", "miner " + std::to_string(expired) + " is Expire,expire bucket is sharebucket1"));
  EXPECT_TRUE(log.Has("INFO", "All stake miner records updated to 'Expire' status."));
}

TEST_F(ShareExpiryTest, FailedPurgeLeavesTheShareAndTheDaemonAlone) {
  const int64_t expired = AddShare("sharebucket1", 0);
  fake_.AddObjects("tessel-rent", 10);
  fake_.SetError("DeleteObject", "disk failure");
  clock_.Advance(1s);

  fakes::LogCapture log(clock_);
  Run();

  // The share keeps the status in which this pass found it, so it is not taken for handed back
  // while its objects remain.
  EXPECT_EQ(StatusOf(expired), "finish");
  // A bucket that still holds data must not be shrunk, and with nothing resized there is no reason
  // for a restart.
  EXPECT_EQ(fake_.CallCount("SetMinerDS"), 0u);
  EXPECT_EQ(Restarts(), 0u);
  EXPECT_TRUE(log.Mentions("delete bucket data err is"));
}

TEST_F(ShareExpiryTest, ShareWithinItsTermIsLeft) {
  const int64_t share = AddShare("sharebucket1", 1);
  // Six of the seven days of a one-week term.
  clock_.Advance(std::chrono::days(6));
  Run();
  EXPECT_EQ(StatusOf(share), "finish");
  // The bucket was not even listed: the term is checked before the daemon is asked for anything.
  EXPECT_EQ(fake_.CallCount("ListObjects"), 0u);

  // Brings the total to 7 days and 1 second, just past the term.
  clock_.Advance(std::chrono::days(1) + 1s);
  Run();
  EXPECT_EQ(StatusOf(share), "expire");
}

}  // namespace
}  // namespace keelbox::mining
