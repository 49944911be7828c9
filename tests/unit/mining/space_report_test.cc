// The space report: slow figures cached for 5 minutes, the pool figure always fresh, and the
// remainder never below 0.

#include "mining/space_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "db/db.h"
#include "unit/mining/mining_fixture.h"

namespace keelbox::mining {
namespace {

using namespace std::chrono_literals;
using testing::MiningTest;

constexpr int64_t kGiB = int64_t{1} << 30;

class SpaceReportTest : public MiningTest {
 protected:
  void SetUp() override {
    MiningTest::SetUp();
    std::filesystem::create_directories(paths_.Resolve("/data"));
    // The figure is the number before the tab. The path must be resolved just as the report does
    // it, or the script will not match.
    runner_.On({"du", "-sb", paths_.Resolve("/data/ipfs")}, "4096\t/data/ipfs\n");
    runner_.On({"du", "-sb", paths_.Resolve("/data/sensor-data/db/sensor.db")}, "512\tx\n");
    outbound::BackendInfo mine;
    mine.bucket = "mybucket";
    mine.used_in_bytes = 7 * kGiB;
    mine.id = "b1";
    outbound::BackendInfo share;
    share.bucket = "sharebucket1";
    // A single byte, so that adding the share's use to the owner's 7 GiB by mistake would break
    // the exact comparison.
    share.used_in_bytes = 1;
    fake_.SetBackends({mine, share});
  }
  // Each refresh of the slow figures runs this command once, so its count shows whether the cache
  // was used.
  size_t DuRuns() { return runner_.CountOf({"du", "-sb", paths_.Resolve("/data/ipfs")}); }
};

TEST_F(SpaceReportTest, SlowFiguresAreCachedAndPoolsAreFresh) {
  SpaceReport report(Deps());
  const SpaceFigures first = report.SpaceInfo();
  EXPECT_EQ(first.ipfs, 4096);
  EXPECT_EQ(first.lot, 512);
  EXPECT_EQ(first.local_data, 7 * kGiB);
  ASSERT_TRUE(first.local_data_map.has_value());
  EXPECT_EQ(first.local_data_map->size(), 2u);
  EXPECT_GT(first.total, 0);
  EXPECT_EQ(first.mining_pool, 0);

  AddShare("20", "finish");
  AddShare("2.5", "finish", false, "sharebucket2");  // only whole GB count here
  // One second short of the 300 the figures are kept; the further second below reaches 300
  // exactly, which already counts as stale.
  clock_.Advance(299s);
  const SpaceFigures second = report.SpaceInfo();
  EXPECT_EQ(DuRuns(), 1u);
  EXPECT_EQ(second.mining_pool, 20 * kGiB);
  // The total is not a fixed number in this test, so the expectation starts from the first reading
  // and is cut off at 0 as the report's is. The 20 is the whole-GB share and the 7 the owner's
  // data.
  EXPECT_EQ(second.remaining,
            std::max<int64_t>(0, first.total - (20 + 100 + 7 + 3) * kGiB));

  clock_.Advance(1s);
  (void)report.SpaceInfo();
  EXPECT_EQ(DuRuns(), 2u);
}

TEST_F(SpaceReportTest, RemainingIsNeverNegativeAndThinSkipsIpfs) {
  db::ServiceEntity service;
  service.deploy_type = "thin";
  ASSERT_TRUE(db_->Create(service).has_value());
  // Far more than any disk, yet in bytes about 9.7e17, which still fits in 64 bits; the 0 below
  // comes from the lower bound and not from an overflow.
  AddShare("900000000", "finish");
  // A new report has nothing cached, so no du run means that the step was skipped.
  const SpaceFigures f = SpaceReport(Deps()).SpaceInfo();
  EXPECT_EQ(f.ipfs, 0);
  EXPECT_EQ(DuRuns(), 0u);
  EXPECT_EQ(f.remaining, 0);
}

}  // namespace
}  // namespace keelbox::mining
