// Stake arithmetic in exact decimals, the version gate and the retried stake reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "mining/pool_summary.h"
#include "mining/stake_change.h"
#include "mining/stake_sync.h"
#include "mining/stake_version.h"
#include "unit/mining/mining_fixture.h"

namespace keelbox::mining {
namespace {

using testing::MiningTest;

// A row passes through IsVersionNumber first and, if it parses, through CompareVersions against
// the minimum. 0.10.0 ranks above 0.3.2 because 10 > 3 as numbers, although "1" sorts before "3"
// as text. A pre-release suffix ranks below its plain version, and 29 digits with leading zeros
// still read as 1.
TEST(StakeVersionTest, Gate) {
  struct Case {
    std::string version;
    int vs_min;  // sign of the comparison with 0.3.2; 2: not a version
  };
  const std::vector<Case> cases = {
      {"0.3.2", 0}, {"v0.3.2", 0}, {"0.3.1", -1}, {"0.10.0", 1}, {"0.3.2.1", 1},
      {"0.3", -1},  {"0.3.2-rc1", -1}, {"1.0.0+b7", 1}, {"abc", 2}, {"1..2", 2}, {"", 2},
      {"00000000000000000000000000001.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(IsVersionNumber(c.version), c.vs_min != 2);
    // Text that is no version has no rank, so it never reaches the comparison.
    if (c.vs_min == 2) continue;
    const int got = CompareVersions(c.version, kMinStakeVersion);
    // Reduces the result to -1, 0 or 1, so that the magnitude returned by CompareVersions does not
    // matter.
    EXPECT_EQ((got > 0) - (got < 0), c.vs_min);
  }
}

class StakeTest : public MiningTest {
 protected:
  // The id is read after Create, and the tests use it to load the row again. EXPECT_TRUE is needed
  // here because a fatal gtest assertion cannot be used in a function that returns a value.
  int64_t AddStake(const std::string& space, const std::string& asset, const std::string& new_space,
                   const std::string& new_asset, const std::string& modify) {
    db::MinerRegisterEntity s;
    s.is_stake = true;
    s.status = "initializing";
    s.space = space;
    s.stake_asset = asset;
    s.new_stake_space = new_space;
    s.new_stake_asset = new_asset;
    s.space_modify = modify;
    EXPECT_TRUE(db_->Create(s).has_value());
    return s.id;
  }
};

// "add" sums the stored and the new amount, while "sub" takes the new values as what remains: 40
// replaces 100 rather than giving 60. The asset sum is rounded to two places, so 0.004 + 0.001 =
// 0.005 becomes 0.01.
TEST_F(StakeTest, ChangesAreExact) {
  struct Case {
    const char* name;
    std::string space, asset, new_space, new_asset, modify;
    std::string want_space, want_asset;
  };
  // One more than a 64-bit unsigned integer can hold; adding it to itself must give 2^65 =
  // 36893488147419103232 digit for digit.
  const std::string big = "18446744073709551616";  // 2^64
  const std::vector<Case> cases = {
      {"add", "100", "10.5", "50", "2.25", "add", "150", "12.75"},
      {"0.1 + 0.2", "10", "0.1", "0", "0.2", "add", "10", "0.30"},
      {"first stake", "100", "100", "", "", "add", "100", "100.00"},
      {"half away from zero", "1", "0.004", "", "0.001", "add", "1", "0.01"},
      {"18 decimals", "1", "0.999999999999999999", "", "0.000000000000000001", "add", "1",
       "1.00"},
      // A sum that rounds to "0.00" is not written: the old amount stays.
      {"18 decimals round to nothing", "1", "0.000000000000000001", "", "0.000000000000000004",
       "add", "1", "0.000000000000000001"},
      {"beyond 2^64 base units", "1", "18446744073.709551615", "", "0.000000001", "add", "1",
       "18446744073.71"},
      {"beyond 2^64 GB", big, "1", big, "1", "add", "36893488147419103232", "2.00"},
      {"sub", "100", "10.00", "40", "4.5", "sub", "40", "4.5"},
      {"sub to nothing keeps the row", "100", "10.00", "0", "0.00", "sub", "100", "10.00"},
      {"unknown kind", "100", "10.00", "40", "4.5", "swap", "100", "10.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = AddStake(c.space, c.asset, c.new_space, c.new_asset, c.modify);
    ASSERT_TRUE(UpdateMinerRegisterByID(*db_, id, "finish").has_value());
    const auto row = Share(id);
    EXPECT_EQ(row.space, c.want_space);
    EXPECT_EQ(row.stake_asset, c.want_asset);
    // The status moves on and the pending fields are emptied even in the rows whose amounts stay
    // as they were, such as the unknown kind.
    EXPECT_EQ(row.status, "finish");
    EXPECT_EQ(row.new_stake_space, "");
    EXPECT_EQ(row.space_modify, "");
  }
}

// The space is unreadable while the asset "1" is fine, so the status staying "initializing" shows
// that the failure comes before the write.
TEST_F(StakeTest, UnreadableNewSpaceWritesNothing) {
  const int64_t id = AddStake("100", "10", "lots", "1", "add");
  auto st = UpdateMinerRegisterByID(*db_, id, "finish");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("failed to convert NewStakeSpace to int for ID"),
            std::string::npos);
  EXPECT_EQ(Share(id).status, "initializing");
  EXPECT_EQ(UpdateMinerRegisterByID(*db_, 999, "finish").error().message,
            "record with ID 999 not found");
}

// Two of the three rows lead to a call per round. The call counts are cumulative: 2 after the
// failed round, 4 after the delivered one, still 4 when nothing is pending, and 6 after the forced
// one.
TEST_F(StakeTest, PendingReportsAreRetriedUntilDelivered) {
  for (const char* status : {"finish", "failed", "initializing"}) {
    db::StakeMinerEntity s;
    s.status = status;
    s.stake_memo = std::string("memo-") + status;
    ASSERT_TRUE(db_->Create(s).has_value());
  }
  constexpr const char* kSync = "/zephmgr/device/crest_miner_stake_sync";
  cloud_.Script(kSync, {.status = 500, .body = "down"});
  ProcessPendingStakeSync(Deps(), false);
  EXPECT_EQ(cloud_.Calls(kSync).size(), 2u);
  // A refused report must leave its flag unset, since that flag is what makes the next round send
  // it again.
  EXPECT_EQ(db_->Count<db::StakeMinerEntity>("stake_sync = ?", {true}).value(), 0);

  // Without the script the fake gives its default answer, which counts as delivered.
  cloud_.Unscript(kSync);
  ProcessPendingStakeSync(Deps(), false);
  EXPECT_EQ(cloud_.Calls(kSync).size(), 4u);
  EXPECT_EQ(db_->Count<db::StakeMinerEntity>("stake_sync = ?", {true}).value(), 2);

  ProcessPendingStakeSync(Deps(), false);  // nothing left
  EXPECT_EQ(cloud_.Calls(kSync).size(), 4u);
  ProcessPendingStakeSync(Deps(), true);  // forced: delivered ones again
  EXPECT_EQ(cloud_.Calls(kSync).size(), 6u);
  EXPECT_NE(cloud_.Calls(kSync)[0].request.body.find("peer-1"), std::string::npos);
}

// The checks build on each other: an empty id is refused, a device without a stake passes, and a
// finished stake blocks the release until the platform answers "cancel_running".
TEST_F(StakeTest, ReleaseNeedsTheCancellingPlatform) {
  EXPECT_EQ(ValidateMinerStake(Deps(), "").error().message, "device ID is required");
  EXPECT_TRUE(ValidateMinerStake(Deps(), "device-1").has_value());  // no stake
  AddShare("100", "finish", /*stake=*/true);
  EXPECT_EQ(ValidateMinerStake(Deps(), "device-1").error().message,
            "the stake pool cannot be unbound");
  cloud_.Script("/zephmgr/device/get_stake_data",
                {.status = 200,
                 .body = R"({"code":200,"message":"success","result":{"space":"0",)"
                         R"("stake_asset":"0","status":"cancel_running"}})"});
  EXPECT_TRUE(ValidateMinerStake(Deps(), "device-1").has_value());
}

TEST_F(StakeTest, PoolSummarySumsFinishedRows) {
  EXPECT_FALSE(GetTotalSpace(*db_).has_value());
  ASSERT_TRUE(HandleMinerRegister(*db_, "300", "2030-01-01", true).has_value());
  auto one = GetTotalSpace(*db_);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size, 300u);
  EXPECT_EQ(one->expire, "2030-01-01");
  EXPECT_TRUE(one->update_stack);
  ASSERT_TRUE(HandleMinerRegister(*db_, "200", "2031-01-01", false).has_value());  // updates
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 1);
  db::MinerRegisterEntity second;
  second.version = "2.0";
  second.status = "finish";
  second.space = "50";
  // The second row differs in version and counts because it is finished: 200 + 50 = 250. With two
  // rows the expiry comes out empty, although the first was registered with one.
  ASSERT_TRUE(db_->Create(second).has_value());
  auto two = GetTotalSpace(*db_);
  EXPECT_EQ(two->size, 250u);
  EXPECT_EQ(two->expire, "");
  EXPECT_FALSE(two->update_stack);
}

}  // namespace
}  // namespace keelbox::mining
