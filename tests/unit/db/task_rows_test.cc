/*
 * Checks how rows of the task table are chosen, taken up and finished, on a new SQLite database
 * for each test. Tests insert rows in a given status, call the function under test and read the
 * row back by id, so the returned entity and the stored row are both covered. The usual path is
 * "started", "process", "finish"; inline tasks begin as "start" instead.
 */
#include "db/task_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "unit/db/test_support.h"

namespace keelbox::db {
namespace {

class TaskRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(testing::TestEpoch());
    // A fatal assertion in a helper returns only from that helper; the wrapper makes SetUp return
    // as well.
    ASSERT_NO_FATAL_FAILURE(testing::OpenSqlite(clock_, scratch_, db_));
  }

  int64_t AddTask(std::string_view obj, std::string_view type, std::string_view status,
                  int64_t associated = 0) {
    return testing::AddTaskRow(*db_, obj, type, status, associated);
  }
  // The id must exist, because the result is dereferenced directly.
  TaskEntity Task(int64_t id) { return *db_->First<TaskEntity>("id=?", {id}); }

  core::ManualClock clock_;
  std::unique_ptr<testing::Scratch> scratch_;
  std::unique_ptr<Db> db_;
};

TEST_F(TaskRowsTest, OnlyTheNewestStartedTaskOfAKindIsPickedUp) {
  const int64_t older = AddTask("svc", "deploy", "started");
  const int64_t newer = AddTask("svc", "deploy", "started");
  // The newest row of all, but of another kind, so it must not hide the svc rows.
  AddTask("all_storage", "reset", "started");

  auto picked = PickUpTask(*db_, {kTaskObjSvc, kTaskTypeDeploy});
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->id, newer);
  EXPECT_EQ(picked->status, "process");
  EXPECT_EQ(Task(newer).status, "process");
  EXPECT_EQ(Task(older).status, "started");
  // The newest is now in "process": nothing more for this kind, the older one is never taken.
  EXPECT_FALSE(PickUpTask(*db_, {kTaskObjSvc, kTaskTypeDeploy}).has_value());
  EXPECT_FALSE(PickUpTask(*db_, {kTaskObjCyfs, kTaskTypeDeploy}).has_value());

  ASSERT_TRUE(FinishTask(*db_, newer, /*success=*/true).has_value());
  EXPECT_EQ(Task(newer).status, "finish");
  EXPECT_EQ(Task(newer).result, "success");
  // The older row was never picked up, so finishing does not depend on the task being in
  // "process".
  ASSERT_TRUE(FinishTask(*db_, older, /*success=*/false).has_value());
  EXPECT_EQ(Task(older).result, "failed");
}

TEST_F(TaskRowsTest, MiningPoolTasksArePickedUpByTheirShare) {
  const int64_t share1 = AddTask("miner_pool", "deploy", "started", 1);
  const int64_t share2 = AddTask("miner_pool", "deploy", "started", 2);
  // The third member is compared with associated_task_id, so share 1 gets its own row although
  // share 2 has the newer one.
  auto picked = PickUpTask(*db_, {kTaskObjMinerPool, kTaskTypeDeploy, 1});
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->id, share1);
  EXPECT_EQ(Task(share2).status, "started");
  // CreateTask yields the new row's id and stores 2 as the share, so the lookup for share 2 finds
  // it and the one for share 1 does not.
  auto ours = CreateTask(*db_, kTaskObjMinerPool, kTaskTypeDelete, 2);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(LastTask(*db_, {kTaskObjMinerPool, kTaskTypeDelete, 2})->id, *ours);
  EXPECT_TRUE(
      LastTask(*db_, {kTaskObjMinerPool, kTaskTypeDelete, 1}).error().Is(ErrorKind::kNotFound));
}

TEST_F(TaskRowsTest, AFailedMoveToProcessIsReportedAndTheWorkGoesOn) {
  const int64_t id = AddTask("svc", "deploy", "started");
  // The trigger aborts an update that sets "process", so the row can still be read but the move
  // cannot be stored.
  scratch_->Exec(
      "CREATE TRIGGER refuse_process BEFORE UPDATE ON task WHEN NEW.status = 'process' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<std::string> reported;
  auto picked = PickUpTask(*db_, {kTaskObjSvc, kTaskTypeDeploy},
                           [&](const Error& e) { reported.push_back(e.message); });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->id, id);
  ASSERT_EQ(reported.size(), 1u);
  // The reported message carries the database's own text, here the one raised by the trigger.
  EXPECT_NE(reported[0].find("refused"), std::string::npos);
}

TEST_F(TaskRowsTest, AJobOfSeveralObjectsTakesTheNewestOfAny) {
  const int64_t wifi = AddTask("wifi", "deploy", "started");
  // The newest deploy row of the two objects: the later "ap" row has another type and the "svc"
  // row another object.
  const int64_t ap = AddTask("ap", "deploy", "process");
  AddTask("ap", "reset", "started");
  AddTask("svc", "deploy", "started");

  auto newest = LastTaskOf(*db_, kTaskTypeDeploy, {kTaskObjAp, kTaskObjWifi});
  ASSERT_TRUE(newest.has_value());
  // LastTaskOf selects without regard to status; it is TakeUpTask that insists on "started".
  EXPECT_EQ(newest->id, ap);
  // Not "started": left alone.
  EXPECT_FALSE(TakeUpTask(*db_, *newest));
  EXPECT_EQ(Task(ap).status, "process");
  auto only_wifi = LastTaskOf(*db_, kTaskTypeDeploy, {kTaskObjWifi});
  ASSERT_TRUE(only_wifi.has_value());
  EXPECT_TRUE(TakeUpTask(*db_, *only_wifi));
  // TakeUpTask changes the entity passed to it as well as the stored row.
  EXPECT_EQ(only_wifi->status, "process");
  EXPECT_EQ(Task(wifi).status, "process");
  EXPECT_TRUE(
      LastTaskOf(*db_, kTaskTypeOper, {kTaskObjAp, kTaskObjWifi}).error().Is(ErrorKind::kNotFound));
}

TEST_F(TaskRowsTest, AHandlersOwnTaskEndsWithoutAResult) {
  auto id = CreateInlineTask(*db_, kTaskObjIpfs, "stop");
  ASSERT_TRUE(id.has_value());
  // The status is "start", not "started", which is why the pick-up below does not match it.
  EXPECT_EQ(Task(*id).status, "start");
  EXPECT_EQ(Task(*id).task_type, "stop");
  // A loop never takes it.
  EXPECT_FALSE(PickUpTask(*db_, {kTaskObjIpfs, "stop"}).has_value());
  ASSERT_TRUE(SetTaskFinish(*db_, *id).has_value());
  EXPECT_EQ(Task(*id).status, "finish");
  // Unlike FinishTask, SetTaskFinish leaves the result empty.
  EXPECT_EQ(Task(*id).result, "");
}

}  // namespace
}  // namespace keelbox::db
