/*
 * Checks how tokens and ids are looked up in the bucket records, and how the ids known to the
 * daemon are copied into the database. The first two tests call the lookups on rows they add
 * themselves. IdSyncTest then prepares a finished service, a crest row and three bucket rows
 * without ids, runs UpdatePeerId and UpdateTesselId against the fake daemon, and reads the rows
 * back. A service in another state, a failed lookup or a disabled connection must leave those rows
 * as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "unit/outbound/daemon_fixture.h"

namespace keelbox::outbound {
namespace {

using testing::DaemonTest;
using testing::kPrefix;

TEST_F(DaemonTest, GetTokenTakesTheLastOwnBucketKey) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> records;  // bucket, token_key
    std::string want;
  };
  // The key of the last "mybucket" row is appended to the prefix: rows with k2 and then k3 give
  // the prefix and k3. Keys of other buckets do not count, and without a key the bare prefix
  // remains.
  const std::vector<Case> cases = {
      {"no records", {}, std::string(kPrefix)},
      {"no own bucket", {{"sharebucket1", "k1"}}, std::string(kPrefix)},
      {"own bucket without key", {{"mybucket", ""}}, std::string(kPrefix)},
      {"own bucket", {{"sharebucket1", "k1"}, {"mybucket", "k2"}}, std::string(kPrefix) + "k2"},
      {"last own bucket wins",
       {{"mybucket", "k2"}, {"mybucket", "k3"}},
       std::string(kPrefix) + "k3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. A row left from the case before could be taken as the last own
    // bucket.
    ASSERT_TRUE(db_->Exec("DELETE FROM storage_access_info").has_value());
    for (const auto& [bucket, key] : c.records) AddBucket(bucket, "t-" + bucket, key);
    EXPECT_EQ(GetToken(*db_, kPrefix), c.want);
  }
}

TEST_F(DaemonTest, BucketTokensAndIds) {
  // An unknown bucket gives a pair of empty strings here, while GetTesselIdByBucket below returns
  // an error for it.
  EXPECT_EQ(GetSimpleToken(*db_, "sharebucket1"), std::make_pair(std::string(), std::string()));
  AddBucket("sharebucket1", "tessel-a", "key-a");
  AddBucket("sharebucket1", "tessel-b", "key-b");
  // The last record gives the token, the first the id.
  EXPECT_EQ(GetSimpleToken(*db_, "sharebucket1"),
            std::make_pair(std::string("key-b"), std::string("tessel-b")));
  // With two rows for one bucket the lookups differ: the pair above comes whole from the second
  // row, this id from the first. Mixing them would put "key-b" next to "tessel-a".
  EXPECT_EQ(GetTesselIdByBucket(*db_, "sharebucket1").value(), "tessel-a");

  fakes::LogCapture log(clock_);
  auto missing = GetTesselIdByBucket(*db_, "sharebucket2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(log.Has("ERROR", "Failed to get TesselId: record not found"));
}

// The starting rows hold no tessel ids and the peer id "old-peer", so a different value found
// later was written by the routine under test.
class IdSyncTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    auto* space = zconfig_.mutable_space();
    space->set_self_id("order-self");
    space->set_rent_id("order-rent");
    space->set_rent2_id("order-rent2");
    db::CrestEntity crest;
    crest.peer_id = "old-peer";
    ASSERT_TRUE(db_->Create(crest).has_value());
    AddService("finish");
    for (const char* bucket : {"mybucket", "sharebucket1", "sharebucket2"})
      AddBucket(bucket, "", "");
    daemon_ = MakeDaemon();
  }

  // ASSERT_TRUE leaves this helper only. The calling test runs on after a failure, which is still
  // reported.
  void AddService(const std::string& state) {
    db::ServiceEntity s;
    s.svc_state = state;
    ASSERT_TRUE(db_->Create(s).has_value());
  }

  IdSyncDeps Deps() { return {*db_, zconfig_, paths_, *daemon_}; }

  // SetUp stores one row per bucket, so the first match is the only one.
  std::string TesselId(const std::string& bucket) {
    return db_->First<db::StorageAccessInfoEntity>("bucket = ?", {db::Value(bucket)})
        .value()
        .tessel_id;
  }
  std::string PeerId() { return db_->First<db::CrestEntity>().value().peer_id; }

  std::unique_ptr<GrpcStorageDaemon> daemon_;
};

TEST_F(IdSyncTest, PeerIdIsCopiedOnce) {
  fake_.SetPeerId("12D3KooWnew");
  fakes::LogCapture log(clock_);
  UpdatePeerId(Deps());
  EXPECT_EQ(PeerId(), "12D3KooWnew");
  EXPECT_TRUE(log.Has("INFO", "Retrieved peerId: 12D3KooWnew"));
  EXPECT_TRUE(log.Has("INFO", "Successfully updated peerId to: 12D3KooWnew"));
  // The daemon still gives the same id, so this run finds it equal to the stored one and reports
  // that no update is needed.
  UpdatePeerId(Deps());
  EXPECT_TRUE(log.Has("INFO", "PeerId is already up to date, no need to update"));
}

TEST_F(IdSyncTest, TesselIdsOfTheThreeSpaces) {
  fake_.SetTesselId("order-rent", "tessel-rent");
  fake_.SetTesselId("order-rent2", "tessel-rent2");
  // order-self is unknown to the daemon: its id is the order id itself.
  fakes::LogCapture log(clock_);
  UpdateTesselId(Deps());
  // Each space has its own bucket row: rent_id fills "sharebucket1", rent2_id "sharebucket2" and
  // self_id "mybucket".
  EXPECT_EQ(TesselId("sharebucket1"), "tessel-rent");
  EXPECT_EQ(TesselId("sharebucket2"), "tessel-rent2");
  EXPECT_EQ(TesselId("mybucket"), "order-self");
  EXPECT_TRUE(log.Has("INFO", "FOrderId is :tessel-rent,FOrderSelfId :order-self"));

  auto calls = fake_.Calls("GetID");
  ASSERT_EQ(calls.size(), 3u);
  // The order matters as well: both rent ids are asked for first with typ 48, then the own id with
  // typ 32.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"order-rent", "48"}, {"order-rent2", "48"}, {"order-self", "32"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].Field("id"), want[i].first);
    EXPECT_EQ(calls[i].Field("typ"), want[i].second);
    EXPECT_EQ(calls[i].Field("tid"), "1");  // no device-type file: a "tessel"
  }
}

TEST_F(IdSyncTest, FailedLookupLeavesThatSpaceAlone) {
  fake_.SetError("GetID", "busy");
  fakes::LogCapture log(clock_);
  UpdateTesselId(Deps());
  // All three lookups are made although the first one fails, so one failure does not hold up the
  // other spaces.
  EXPECT_EQ(fake_.CallCount("GetID"), 3u);
  EXPECT_TRUE(log.Has("ERROR", "getErr is busy"));
  EXPECT_TRUE(log.Has("ERROR", "getRent2Err is busy"));
  EXPECT_TRUE(log.Has("ERROR", "getSelfErr is busy"));
  // The row keeps its empty id. An error does not lead to the order id, as an unknown space does
  // in the test above.
  EXPECT_EQ(TesselId("mybucket"), "");
}

TEST_F(IdSyncTest, UnfinishedServiceStopsBothRoutinesBeforeAnyCall) {
  // The "finish" row from SetUp is still there, and this second row is enough to stop both
  // routines.
  AddService("deploying");
  fakes::LogCapture log(clock_);
  UpdatePeerId(Deps());
  UpdateTesselId(Deps());
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(log.Has("INFO", "Service is not in finish state, skipping peerId update"));
  EXPECT_EQ(PeerId(), "old-peer");
  EXPECT_EQ(TesselId("mybucket"), "");
}

TEST_F(IdSyncTest, DisabledConnectionChangesNothing) {
  // daemon_ was built in SetUp with the connection enabled, so the switch has to take effect when
  // a call is made.
  zconfig_.mutable_connstorage()->set_enable(false);
  fake_.SetPeerId("12D3KooWnew");
  fakes::LogCapture log(clock_);
  UpdatePeerId(Deps());
  UpdateTesselId(Deps());
  // The disabled client returns an empty id without an error. Storing it would wipe "old-peer", so
  // an empty answer is skipped.
  EXPECT_TRUE(log.Has("WARN", "Empty peerId, skipping update"));
  EXPECT_EQ(PeerId(), "old-peer");
  for (const char* bucket : {"mybucket", "sharebucket1", "sharebucket2"}) {
    EXPECT_EQ(TesselId(bucket), "") << bucket;
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace keelbox::outbound
