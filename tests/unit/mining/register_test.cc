// The admission of share and stake requests (every refusal, in order), the space check and the
// records, against a scratch database and the fake cloud.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/task_rows.h"
#include "device/wifi_service.h"
#include "mining/join_mp.h"
#include "mining/register_miner.h"
#include "mining/share_records.h"
#include "storage/failed_sweep.h"
#include "unit/mining/mining_fixture.h"

namespace keelbox::mining {
namespace {

using testing::MiningTest;

// Tests start from a request that would be accepted, spoil or vary one thing, and compare the
// outcome as text.
class RegisterTest : public MiningTest {
 protected:
  // Acceptable on the fixture's box: 100 GB of a 500 GB disk, with a pool that the fake cloud
  // knows.
  static RegisterMinerRequest ShareRequest() {
    RegisterMinerRequest r;
    r.space = "100";
    r.miner_pool_name = std::string(fakes::FakeCloud::kPoolName);
    r.expire_on_week = 4;
    return r;
  }
  // The share request plus what a stake needs: a rate within 1 to 5 and an asset above 0.
  static RegisterMinerRequest StakeRequest() {
    RegisterMinerRequest r = ShareRequest();
    r.is_stake = true;
    r.rate = 3;
    r.stake_asset = "10.5";
    r.stake_memo = "memo-1";
    return r;
  }
  // Folds both outcomes into one string, so a single comparison covers them. This is a real
  // request: when it is accepted, the share and its task are in the database afterwards.
  std::string Refusal(const RegisterMinerRequest& r) {
    auto st = RegisterMinerShare(Deps(), r);
    return st ? std::string("accepted") : st.error().message;
  }
  void SetCrest(const std::string& type, const std::string& disk) {
    // The condition matches every row, so no id is needed. The size is stored as text, which is
    // how a case can set it to "lots". A failed ASSERT leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(db_->UpdateColumns<db::CrestEntity>(
        {{"device_type", type}, {"data_disk_size", disk}}, "id > ?", {int64_t{0}}));
  }
  void SetVersion(const std::string& v) {
    ASSERT_TRUE(db_->UpdateColumns<db::VersionEntity>({{"version", v}}, "id > ?", {int64_t{0}}));
  }
};

TEST_F(RegisterTest, EveryRefusalInOrder) {
  struct Case {
    const char* name;
    // A std::function and not a plain pointer, because the setups capture the fixture to add rows
    // and script the cloud.
    std::function<void(RegisterMinerRequest&)> setup;
    std::string want;
  };
  // The list follows the order of the checks, so a case further down has to satisfy the checks
  // above it. That is why the "crestio" cases on size and id also enlarge the disk to 2000.
  const std::vector<Case> cases = {
      {"no daemon version",
       [&](RegisterMinerRequest&) { ASSERT_TRUE(db_->Exec("DELETE FROM version")); },
       "Unable to retrieve version information"},
      {"letters", [&](RegisterMinerRequest&) { SetVersion("abc"); }, "Invalid version format: abc"},
      {"old daemon", [&](RegisterMinerRequest&) { SetVersion("0.3.1"); },
       "Current version 0.3.1 is not eligible for staking the mining pool"},
      {"no rate", [&](RegisterMinerRequest& r) { r = StakeRequest(), r.rate = 0; },
       "rate is required"},
      {"rate 6", [&](RegisterMinerRequest& r) { r = StakeRequest(), r.rate = 6; },
       "rate must be an integer between 1 and 5"},
      {"stake 0", [&](RegisterMinerRequest& r) { r = StakeRequest(), r.stake_asset = "0"; },
       "stake asset must be greater than 0"},
      {"stake limit",
       [&](RegisterMinerRequest& r) {
         r = StakeRequest();
         // Two finished records are already the limit, and the refusal names their number.
         for (int i = 0; i < 2; ++i) {
           db::StakeMinerEntity s;
           s.status = "finish";
           ASSERT_TRUE(db_->Create(s).has_value());
         }
       },
       "exceeds staking limit, there are 2 records in 'finish' status"},
      {"service not active",
       [&](RegisterMinerRequest&) {
         // One service row in another state is enough to refuse; the cases that add no service row
         // get past this check.
         db::ServiceEntity s;
         s.svc_state = "deploying";
         ASSERT_TRUE(db_->Create(s).has_value());
       },
       "the service is not activated and the mining pool cannot be registered"},
      {"joining", [&](RegisterMinerRequest&) { AddShare("50", "initializing"); },
       "there is a task joining the mining pool"},
      {"space not an integer", [&](RegisterMinerRequest& r) { r.space = "1.5"; },
       "invalid 'space' parameter"},
      {"5 GB", [&](RegisterMinerRequest& r) { r.space = "5"; },
       "the size of the mining pool must be greater than 10G"},
      {"negative", [&](RegisterMinerRequest& r) { r.space = "-20"; },
       "the size of the mining pool must be greater than 10G"},
      {"crestio 150",
       [&](RegisterMinerRequest& r) { SetCrest("crestio", "2000"), r.space = "150"; },
       "the size of the mining pool must be greater than 200G"},
      {"crestio unknown id",
       [&](RegisterMinerRequest& r) {
         // 200 itself passes the size check although the message says "greater than 200G"; the
         // refusal comes from the id check that follows.
         SetCrest("crestio", "2000"), r.space = "200";
         // The call itself succeeds and only "data" says that the id is unknown, so the answer
         // must be read beyond its status and "result".
         cloud_.Script("/api/vps/check_uuid",
                       {.status = 200, .body = R"({"result":true,"data":false})"});
       },
       "the device ID is illegal and cannot join mining pool"},
      {"no pool",
       [&](RegisterMinerRequest& r) { r.miner_pool_name.clear(), r.miner_pool_addr = "http://x"; },
       "the mining pool address does not exist"},
      {"pin 7", [&](RegisterMinerRequest& r) { r.is_pin = true, r.pin_size = "7"; },
       "invalid 'PinSize' parameter"},
      {"third share",
       [&](RegisterMinerRequest&) {
         // Fills both lent buckets with finished shares, so the request would be the third.
         AddShare("10", "finish"), AddShare("10", "finish", false, "sharebucket2");
       },
       "join the mining pool up to 2 times"},
      {"share beside a stake", [&](RegisterMinerRequest&) { AddShare("10", "finish", true); },
       "unable to stake: existing staked records found"},
      {"disk too small", [&](RegisterMinerRequest& r) { r.space = "501"; },
       "insufficient system available space"},
      {"crestio reserve",
       [&](RegisterMinerRequest& r) {
         // One GB over what may be lent, so the test also pins the reserve to the exact GB.
         SetCrest("crestio", "500"), r.space = "398";  // 500 - 100 - 3 = 397
         zconfig_.mutable_deploy()->set_mode("test");
       },
       "insufficient system available space"},
      {"bad disk size", [&](RegisterMinerRequest&) { SetCrest("", "lots"); },
       "failed to convert crest.DataDiskSize to float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous SetUp, at first the one gtest ran, so every case begins with fresh rows.
    // The cloud and the runner are members built once for the whole test, so what one case leaves
    // in them can last into later ones.
    TearDown();
    SetUp();
    RegisterMinerRequest r = ShareRequest();
    // An ASSERT that fails inside a setup leaves only the lambda; the loop goes on and the
    // comparison below still runs.
    c.setup(r);
    EXPECT_EQ(Refusal(r), c.want);
  }
}

// A join cut off by a stop of the daemon (its task left in "process") refused every later
// request. Once the start-up sweep has ended it, the next request is accepted and joins.
TEST_F(RegisterTest, ARequestAfterAJoinCutOffByAStopIsAccepted) {
  const int64_t cut_off = AddShare("50", "initializing");
  ASSERT_TRUE(db::CreateTask(*db_, "miner_pool", "deploy", cut_off).has_value());
  // Picks the task up and then does nothing with it, which is the state a stopped daemon leaves
  // behind.
  ASSERT_TRUE(db::PickUpTask(*db_, {"miner_pool", "deploy", cut_off}).has_value());
  EXPECT_EQ(Refusal(ShareRequest()), "there is a task joining the mining pool");

  clock_.Advance(std::chrono::minutes(10));  // the next start
  const core::Platform platform{paths_, clock_, runner_, net_, curl_, env_};
  const device::WifiDeps wifi{{platform, *db_, zconfig_}, {}};
  // Marks the stale share "failed". It then no longer counts as joining, which is all that stood
  // in the way of the next request.
  storage::SweepTimedOutWork({platform, *db_, wifi}, 0, clock_.Now());
  EXPECT_EQ(Share(cut_off).status, "failed");

  EXPECT_EQ(Refusal(ShareRequest()), "accepted");
  JoinMp(Deps());
  // The failed row stays in the table, so the new share is found as the one with another id.
  auto joined = db_->First<db::MinerRegisterEntity>("id != ?", {cut_off});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->status, "finish");
}

TEST_F(RegisterTest, BoundaryRequestsPass) {
  RegisterMinerRequest r = ShareRequest();
  r.space = "0";  // 0 passes the size check on a device that is not "crestio"
  EXPECT_EQ(Refusal(r), "accepted");
  // The first share is still "initializing" and would get the second request refused as "joining".
  ASSERT_TRUE(db_->Exec("DELETE FROM miner_register"));
  r = ShareRequest();
  // The counterpart of the refused 501: the limit is inclusive when nothing else is lent.
  r.space = "500";  // the whole disk, exactly
  r.is_pin = true;
  r.pin_size = "15";
  EXPECT_EQ(Refusal(r), "accepted");
}

// Four owners' requests at once on a 500 GB disk: each used to pass the checks (no share
// joining yet, space free) while the others asked the cloud for the pool's address, and all four
// were written. The checks and the writes now run as one: the first share is admitted, and the
// others find it joining.
TEST_F(RegisterTest, ConcurrentRequestsAdmitOneShare) {
  cloud_delay_ms_ = 100;
  RegisterMinerRequest r = ShareRequest();
  // Two shares of 200 would fit on the disk, 400 of 500, so the space check alone would admit two.
  // Exactly one accepted shows that the check for a joining share holds under concurrency.
  r.space = "200";
  const int accepted = RunTogether(4, [&] { return RegisterMinerShare(Deps(), r).has_value(); });
  EXPECT_EQ(accepted, 1);
  // The rows must agree with the count of accepted requests: a refused one leaves neither a share
  // nor a task.
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 1);
  EXPECT_EQ(db_->Count<db::TaskEntity>().value(), 1);
}

TEST_F(RegisterTest, ShareRecordsAndSecondBucket) {
  // Takes "sharebucket1", so the request that follows must be given the second bucket.
  AddShare("100", "finish");
  ASSERT_EQ(Refusal(ShareRequest()), "accepted");
  auto share = db_->Last<db::MinerRegisterEntity>();
  EXPECT_EQ(share->status, "initializing");
  EXPECT_EQ(share->bucket, "sharebucket2");
  EXPECT_FALSE(share->is_stake);
  auto task = db_->Last<db::TaskEntity>();
  EXPECT_EQ(task->task_obj, "miner_pool");
  EXPECT_EQ(task->task_type, "deploy");
  EXPECT_EQ(task->status, "started");
  // Ties the task to its share; the tests that call CreateTask by hand set up the same link.
  EXPECT_EQ(task->associated_task_id, share->id);
}

TEST_F(RegisterTest, RefusedStakeIsReportedFailed) {
  RegisterMinerRequest r = StakeRequest();
  r.stake_asset = "0";
  EXPECT_EQ(Refusal(r), "stake asset must be greater than 0");
  // A refused stake is reported to the platform as well, together with the memo from the request,
  // although nothing is written locally.
  const auto reports = cloud_.Calls("/zephmgr/device/crest_miner_stake_sync");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].request.body.find("\"failed\""), std::string::npos);
  EXPECT_NE(reports[0].request.body.find("memo-1"), std::string::npos);
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 0);
}

TEST_F(RegisterTest, FirstStakeWritesBothRowsAndAChangeWritesAPendingAdd) {
  ASSERT_EQ(Refusal(StakeRequest()), "accepted");
  auto stake = db_->Last<db::MinerRegisterEntity>();
  EXPECT_TRUE(stake->is_stake);
  EXPECT_EQ(stake->space_modify, "add");
  EXPECT_EQ(stake->bucket, "sharebucket1");
  EXPECT_EQ(db_->Last<db::StakeMinerEntity>()->stake_asset, "10.5");

  // Stands in for the join job. Without it the row would stay "initializing" and the change would
  // be refused.
  ASSERT_TRUE(db_->UpdateColumns<db::MinerRegisterEntity>({{"status", std::string("finish")}},
                                                          "id = ?", {stake->id}));
  RegisterMinerRequest more = StakeRequest();
  more.space = "50";
  // Eighteen decimals: a double cannot hold 10.5 plus this amount, so the value has to travel and
  // be stored as text.
  more.stake_asset = "0.000000000000000001";
  ASSERT_EQ(Refusal(more), "accepted");
  // A change reuses the share row and parks the new amounts in it, while the stake table gains a
  // record per request. Hence two stake records and one share at the end.
  auto changed = Share(stake->id);
  EXPECT_EQ(changed.status, "initializing");
  EXPECT_EQ(changed.new_stake_space, "50");
  EXPECT_EQ(changed.new_stake_asset, "0.000000000000000001");
  EXPECT_EQ(db_->Count<db::StakeMinerEntity>().value(), 2);
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 1);
}

TEST_F(RegisterTest, FailedStakeInsertRollsTheShareBack) {
  // Makes the stake insert fail while the share table still works, so a share row left over would
  // show that the writes are not one transaction.
  ASSERT_TRUE(db_->Exec("DROP TABLE stake_miner"));
  const std::string refusal = Refusal(StakeRequest());
  // The text comes from the database layer, so only the fact of a refusal is checked.
  EXPECT_NE(refusal, "accepted");
  EXPECT_EQ(db_->Count<db::MinerRegisterEntity>().value(), 0);
  EXPECT_EQ(db_->Count<db::TaskEntity>().value(), 0);
}

}  // namespace
}  // namespace keelbox::mining
