// The join and removal jobs against the fake storage daemon and the fake cloud's pool service:
// passes and failures, and the removal request's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "db/db.h"
#include "db/task_rows.h"
#include "fakes/log_capture.h"
#include "mining/join_mp.h"
#include "mining/miner_removal.h"
#include "mining/pool_client.h"
#include "unit/mining/mining_fixture.h"

namespace keelbox::mining {
namespace {

using namespace std::chrono_literals;
using testing::MiningTest;

// The fake cloud records and scripts calls by path, so this constant serves both to count
// registrations and to script a refusal of one.
constexpr const char* kRegisterPath = "/api/v1/minerManage/tessel_miner_register";
// Ends in the device id that the fixture writes to the crest row; if that id changes, this path
// must change with it, or scripts and call counts will miss the request.
constexpr const char* kRemovePath = "/api/v1/minerManage/crest_miner/device-1";
// The cast comes before the shift so that products such as 350 * kGiB are reckoned in 64 bits;
// they do not fit in 32.
constexpr int64_t kGiB = int64_t{1} << 30;

class JoinRemovalTest : public MiningTest {
 protected:
  // A share asked for and its join task.
  int64_t Requested(const std::string& space, bool stake = false) {
    const int64_t id = AddShare(space, "initializing", stake);
    EXPECT_TRUE(db::CreateTask(*db_, "miner_pool", "deploy", id).has_value());
    return id;
  }
  // Dereferences without a check, so a task row must exist before the call.
  db::TaskEntity LastTask() { return *db_->Last<db::TaskEntity>(); }
  // Walks the recorded resizes from the newest back, so the last size given to the owner's bucket
  // wins. With no such resize it returns "none", which fails a comparison with a number instead of
  // crashing the test.
  std::string OwnerSize() {
    const auto resizes = fake_.Calls("SetMinerDS");
    for (auto it = resizes.rbegin(); it != resizes.rend(); ++it) {
      if (it->Field("bucket") == "mybucket") return it->Field("resize");
    }
    return "none";
  }
};

TEST_F(JoinRemovalTest, ShareJoinsItsPool) {
  // Already joined, and in the other lent bucket: its 100 GB must still come off the owner's size
  // when the new share of 50 joins.
  AddShare("100", "finish", false, "sharebucket2");
  const int64_t id = Requested("50");
  JoinMp(Deps());

  EXPECT_EQ(Share(id).status, "finish");
  EXPECT_EQ(LastTask().status, "finish");
  EXPECT_EQ(LastTask().result, "success");
  // The disk of 500 less both shares leaves 500 - 50 - 100 = 350 GiB for the owner.
  EXPECT_EQ(OwnerSize(), std::to_string((500 - 50 - 100) * kGiB));
  EXPECT_EQ(Restarts(), 1u);
  const auto sent = cloud_.Calls(kRegisterPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].request.body);
  EXPECT_EQ(body["space"], "50");
  EXPECT_EQ(body["bucket"], "sharebucket1");
  // These are the values stored for "sharebucket1", so the pool is told of the lent bucket and not
  // of the owner's "mybucket".
  EXPECT_EQ(body["tessel_id"], "tessel-rent");
  EXPECT_EQ(body["token_key"], "token-rent");
  EXPECT_EQ(body["address"], "http://192.168.1.20:9000");
  EXPECT_EQ(body["weight"], 0);
  EXPECT_EQ(body["device_id"], "device-1");
  // Only seven fields are compared by value; the count catches a field that is added to or dropped
  // from the body.
  EXPECT_EQ(body.size(), 21u);
  EXPECT_EQ(cloud_.PoolMembers().count("device-1"), 1u);

  JoinMp(Deps());  // nothing left to do
  EXPECT_EQ(cloud_.Calls(kRegisterPath).size(), 1u);
}

TEST_F(JoinRemovalTest, RefusedRegistrationFailsTheShare) {
  // The message in this body has to come out again in the log line checked at the end of the test.
  cloud_.Script(kRegisterPath, {.status = 400, .body = R"({"code":400,"message":"pool is full"})"});
  const int64_t id = Requested("50");
  // Created before the job runs, because it is the job's own lines that are looked for.
  fakes::LogCapture log(clock_);
  JoinMp(Deps());
  EXPECT_EQ(Share(id).status, "failed");
  EXPECT_EQ(LastTask().result, "failed");
  EXPECT_TRUE(log.Mentions("miner register creation failed, err is pool is full"));
}

TEST_F(JoinRemovalTest, ResizeErrorFailsBeforeThePool) {
  // The resize is the step that fails, so finding no registration and no restart afterwards proves
  // that both come later than it. A pool must not be told of space that was never set aside.
  fake_.SetError("SetMinerDS", "no space");
  const int64_t id = Requested("50");
  JoinMp(Deps());
  EXPECT_EQ(Share(id).status, "failed");
  EXPECT_EQ(cloud_.Calls(kRegisterPath).size(), 0u);
  EXPECT_EQ(Restarts(), 0u);
}

TEST_F(JoinRemovalTest, StakeChangeIsAppliedAndReported) {
  const int64_t id = Requested("100", /*stake=*/true);
  // A pending change waits in the new_* columns beside the current values. With "add" they hold
  // the increase: space 100 + 20 = 120, asset 0.1 + 0.2 = 0.30.
  ASSERT_TRUE(db_->UpdateColumns<db::MinerRegisterEntity>({{"stake_asset", std::string("0.1")},
                                                           {"new_stake_space", std::string("20")},
                                                           {"new_stake_asset", std::string("0.2")},
                                                           {"space_modify", std::string("add")}},
                                                          "id = ?", {id}));
  // The stake has a second record in its own table, and the job must bring it to "finish" together
  // with the share row.
  db::StakeMinerEntity request;
  request.status = "initializing";
  ASSERT_TRUE(db_->Create(request).has_value());

  JoinMp(Deps());
  const auto row = Share(id);
  EXPECT_EQ(row.status, "finish");
  EXPECT_EQ(row.space, "120");
  // Pins the text as well as the sum: two decimals are kept, and the 0.30000000000000004 that
  // adding binary doubles gives would not pass.
  EXPECT_EQ(row.stake_asset, "0.30");
  EXPECT_EQ(db_->Last<db::StakeMinerEntity>()->status, "finish");
  // The pool is sent the new total, not the 20 that was added.
  EXPECT_EQ(nlohmann::json::parse(cloud_.Calls(kRegisterPath)[0].request.body)["space"], "120");
  const auto reports = cloud_.Calls("/zephmgr/device/crest_miner_stake_sync");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].request.body.find("\"finish\""), std::string::npos);
}

TEST_F(JoinRemovalTest, ClosedPoolFinishesWithoutCalls) {
  // With the pool closed the share still reaches "finish", but on local work alone: no
  // registration goes out.
  zconfig_.mutable_deploy()->set_poolclosed(true);
  const int64_t id = Requested("50");
  JoinMp(Deps());
  EXPECT_EQ(Share(id).status, "finish");
  EXPECT_TRUE(cloud_.Calls(kRegisterPath).empty());
}

TEST_F(JoinRemovalTest, ShareIsTakenBack) {
  const int64_t id = Requested("50");
  JoinMp(Deps());
  ASSERT_EQ(Share(id).status, "finish");
  // "tessel-rent" belongs to "sharebucket1", so these objects are what the removal has to purge.
  fake_.AddObjects("tessel-rent", 300);
  // Drops the resizes made by the join, so that the two counted below belong to the removal alone.
  fake_.ClearCalls();

  // The request only marks the share and queues a task; DeleteMinerTask does the work. value_or
  // turns a refusal into a failed comparison instead of an access to a missing value.
  ASSERT_EQ(RequestMinerRemoval(Deps(), id).value_or("refused"),
            "Mining pool service is being deleted");
  EXPECT_EQ(Share(id).status, "deleting");
  DeleteMinerTask(Deps());

  const auto row = Share(id);
  EXPECT_EQ(row.status, "delete_finish");
  // The row is flagged, not dropped, which is why Share(id) can still read it after the removal.
  EXPECT_EQ(row.is_delete, 1);
  EXPECT_EQ(LastTask().result, "success");
  EXPECT_TRUE(fake_.Objects("tessel-rent").empty());
  const auto resizes = fake_.Calls("SetMinerDS");
  // The order matters: the lent bucket gives up its space first, and only then does the owner's
  // grow.
  ASSERT_EQ(resizes.size(), 2u);
  EXPECT_EQ(resizes[0].Field("bucket"), "sharebucket1");
  EXPECT_EQ(resizes[1].Field("bucket"), "mybucket");
  // No other share is left, so the owner gets the whole 500 GB back.
  EXPECT_EQ(resizes[1].Field("resize"), std::to_string(500 * kGiB));
  EXPECT_TRUE(cloud_.PoolMembers().empty());
  const auto removal = cloud_.Calls(kRemovePath);
  ASSERT_EQ(removal.size(), 1u);
  EXPECT_EQ(removal[0].request.method, "DELETE");
}

// Each case on fresh fakes: a setup and the share's end state.
struct RemovalCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A plain function pointer takes only lambdas without captures, hence the fakes and the config
  // come in as arguments.
  void (*setup)(fakes::FakeStorageDaemon&, fakes::FakeCloud&, proto::ZConfig&);
  const char* want;
};

class RemovalOutcomeTest : public JoinRemovalTest,
                           public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalOutcomeTest, EndsAsExpected) {
  // Written straight as "finish" without running JoinMp, so the fake pool has no such member. The
  // case "unknown_to_the_pool" rests on this.
  const int64_t id = AddShare("50", "finish");
  fake_.AddObjects("tessel-rent", 5);
  // Runs before the request, so that injected failures and config changes are in place for the
  // whole removal.
  GetParam().setup(fake_, cloud_, zconfig_);
  // The request is accepted in every case, even those that end badly: the failures show up only
  // when the task runs.
  ASSERT_TRUE(RequestMinerRemoval(Deps(), id).has_value());
  DeleteMinerTask(Deps());
  const std::string want = GetParam().want;
  EXPECT_EQ(Share(id).status, want);
  // Only a removal that went through sets the flag; after "delete_failed" the share still counts
  // as present.
  EXPECT_EQ(Share(id).is_delete, want == "delete_finish" ? 1 : 0);
  EXPECT_EQ(LastTask().result, want == "delete_finish" ? "success" : "failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalOutcomeTest,
    ::testing::Values(
        // The pool never heard of the device: it is out of the pool.
        RemovalCase{"unknown_to_the_pool", [](auto&, auto&, auto&) {}, "delete_finish"},
        RemovalCase{
            "purge_fails",
            [](auto& daemon, auto&, auto&) { daemon.SetError("DeleteObject", "disk failure"); },
            "delete_failed"},
        RemovalCase{"pool_down",
                    [](auto&, auto& cloud, auto&) {
                      cloud.Script(kRemovePath, {.status = 502, .body = "bad gateway"});
                    },
                    "delete_failed"},
        RemovalCase{"closed_pool",
                    [](auto&, auto& cloud, auto& z) {
                      z.mutable_deploy()->set_poolclosed(true);
                      // A trap: if the closed pool were asked after all, this answer would end the
                      // case in "delete_failed", as it does for "pool_down".
                      cloud.Script(kRemovePath, {.status = 502, .body = "not to be asked"});
                    },
                    "delete_finish"}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// Removals of one stake at once: each used to pass the "already being deleted" check while the
// others asked the platform about the stake, and each queued a task; the extra tasks stayed
// "started" for good.
TEST_F(JoinRemovalTest, ConcurrentRemovalsQueueOneTask) {
  const int64_t stake = AddShare("100", "finish", /*stake=*/true);
  // A remaining space of "0" makes this a full removal. With space left, as in the 30 GB answer of
  // RemovalRequestRefusals, the stake would only be reduced and no delete task queued.
  cloud_.Script("/zephmgr/device/get_stake_data",
                {.status = 200,
                 .body = R"({"code":200,"message":"success","result":{"space":"0",)"
                         R"("stake_asset":"0","status":"cancel_running"}})"});
  // Holds back each answer of the cloud for 100 ms, long enough for the four threads to overlap in
  // the query.
  cloud_delay_ms_ = 100;
  const int queued = RunTogether(4, [&] { return RequestMinerRemoval(Deps(), stake).has_value(); });
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(db_->Count<db::TaskEntity>("task_type = ?", {std::string("delete")}).value(), 1);
  EXPECT_EQ(Share(stake).status, "deleting");
}

TEST_F(JoinRemovalTest, RemovalRequestRefusals) {
  // Kept in the table on purpose: it is refused itself, and then it blocks the removal of the
  // stake beside it.
  const int64_t joining = AddShare("50", "initializing");
  EXPECT_EQ(RequestMinerRemoval(Deps(), joining).error().message,
            "miner cannot be deleted because it is not in 'finish' status");
  const int64_t stake = AddShare("100", "finish", /*stake=*/true, "sharebucket1");
  EXPECT_EQ(RequestMinerRemoval(Deps(), stake).error().message,
            "There is a mining pool that is being deleted or initializing cannot be deleted.");
  // Clears the blocking row, so that the next request gets as far as the question whether the
  // stake may be unbound.
  ASSERT_TRUE(db_->Exec("DELETE FROM miner_register WHERE id = ?", {joining}));
  EXPECT_EQ(RequestMinerRemoval(Deps(), stake).error().message, "The stake pool cannot be unbound");

  // The platform keeps 30 GB of the stake: a reduction, not a removal.
  cloud_.Script("/zephmgr/device/get_stake_data",
                {.status = 200,
                 .body = R"({"code":200,"message":"success","result":{"space":"30",)"
                         R"("stake_asset":"3.5","status":"cancel_running"}})"});
  // The reply is the same text as for a real removal, so only the row and the task count below
  // tell the two apart.
  ASSERT_EQ(RequestMinerRemoval(Deps(), stake).value_or("refused"),
            "Mining pool service is being deleted");
  const auto row = Share(stake);
  // The reduction goes back through the join path as a pending change. Unlike "add", where
  // new_stake_space holds the increase, "sub" holds what remains: 30 of the 100 GB.
  EXPECT_EQ(row.status, "initializing");
  EXPECT_EQ(row.space_modify, "sub");
  EXPECT_EQ(row.new_stake_space, "30");
  EXPECT_EQ(row.new_stake_asset, "3.5");
  EXPECT_EQ(db_->Count<db::TaskEntity>("task_type = ?", {std::string("delete")}).value(), 0);
}

TEST(PoolSignatureTest, PartsAreSortedByBytes) {
  // "1700000000" < "Device-1" < "pool-sign-tok-16", whatever order they are given in.
  EXPECT_EQ(PoolSignature("pool-sign-tok-16", "1700000000", "Device-1"),
            "3e8661b578893502647665a3ec9191fd57a3308c");
  // The same three parts in another order give the same digest, so callers need not agree on an
  // argument order.
  EXPECT_EQ(PoolSignature("Device-1", "pool-sign-tok-16", "1700000000"),
            "3e8661b578893502647665a3ec9191fd57a3308c");
}

}  // namespace
}  // namespace keelbox::mining
