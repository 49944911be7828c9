// The queue and its worker against a real redis-server (scripts/services).
#include "remote/task_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/entities.h"
#include "fakes/log_capture.h"
#include "fakes/tcp_relay.h"
#include "remote/worker_control.h"
#include "unit/db/test_support.h"
#include "unit/remote/redis_test_support.h"

namespace keelbox::remote {
namespace {

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Databases 1 to 8 (one per case); the scheduler's tests take 9 to 12.
    auto address = testing::FreshRedis(1);
    if (!address) GTEST_SKIP() << testing::kNoRedis;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    address_ = *address;
    redis_ = std::make_unique<RedisClient>(address_);
    queue_ = NewQueue();
  }

  // A queue on `redis` (the test's own client when null).
  std::unique_ptr<TaskQueue> NewQueue(RedisClient* redis = nullptr) {
    auto q = std::make_unique<TaskQueue>(redis != nullptr ? *redis : *redis_, clock_);
    q->Register("ok", [this](const std::string& arg) -> Result<bool> {
      ran_.push_back(arg);
      return true;
    });
    q->Register("fails", [](const std::string&) -> Result<bool> {
      return Fail(ErrorKind::kUnknown, "exit status 1");
    });
    return q;
  }

  std::unique_ptr<Worker> NewWorker(TaskQueue& q) {
    return std::make_unique<Worker>(
        q, "test", [this, &q](const std::string& uuid) { PostTaskHandler(q, *db_, uuid); });
  }

  // The row written at registration, before the task is queued.
  TaskSignature Register(const std::string& name, const std::string& arg = "a") {
    TaskSignature task{NewTaskUuid(), name, arg};
    db::TaskEntity row;
    row.uuid = task.uuid;
    row.task_name = name;
    row.status = "PENDING";
    EXPECT_TRUE(db_->Create(row));
    EXPECT_TRUE(queue_->Send(task));
    return task;
  }

  // A process that died after taking the oldest task (while its handler ran, with `running`),
  // then the next process: its queue and its worker, recovered.
  std::unique_ptr<Worker> DieAndRestart(const TaskSignature* running = nullptr) {
    EXPECT_TRUE(redis_->Command(
        {"LMOVE", queue_->queue_key(), queue_->queue_key() + ":processing:test", "RIGHT", "LEFT"}));
    if (running) EXPECT_TRUE(queue_->SetState(queue_->NewState(*running, kStateStarted)));
    redis_.reset();
    queue_.reset();
    redis_ = std::make_unique<RedisClient>(address_);
    queue_ = NewQueue();
    auto worker = NewWorker(*queue_);
    EXPECT_TRUE(worker->Recover());
    return worker;
  }

  db::TaskEntity Row(const std::string& uuid) {
    return db_->First<db::TaskEntity>("uuid = ?", {uuid}).value_or(db::TaskEntity{});
  }
  // Waits (in real time, for a worker on its own thread) until the task's row says SUCCESS.
  bool Succeeds(const TaskSignature& task) {
    for (int i = 0; i < 500 && Row(task.uuid).status != "SUCCESS"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Row(task.uuid).status == "SUCCESS";
  }
  // The last log line that mentions `text`, empty when none does.
  std::string LastMention(std::string_view text) const {
    std::string last;
    for (const auto& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) last = line;
    }
    return last;
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::LogCapture log_{clock_};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  RedisAddress address_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<TaskQueue> queue_;
  std::vector<std::string> ran_;
};

TEST_F(TaskQueueTest, TasksRunInOrderAndTheirOutcomeReachesTheRow) {
  auto first = Register("ok", "one");
  auto second = Register("fails");
  auto third = Register("restart_iot");  // queued, but no handler
  EXPECT_EQ(queue_->GetState(first.uuid)->state, "PENDING");

  auto worker = NewWorker(*queue_);
  ASSERT_EQ(worker->RunPending().value_or(-1), 3);
  EXPECT_EQ(ran_, std::vector<std::string>{"one"});

  db::TaskEntity ok = Row(first.uuid);
  EXPECT_EQ(ok.status, "SUCCESS");
  EXPECT_EQ(ok.task_name, "ok");
  EXPECT_EQ(ok.ttl, kResultExpiry);
  EXPECT_TRUE(ParseRfc3339(ok.result_created_at));
  db::TaskEntity failed = Row(second.uuid);
  EXPECT_EQ(failed.status, "FAILURE");
  EXPECT_EQ(failed.error, "exit status 1");
  EXPECT_EQ(Row(third.uuid).status, "FAILURE");

  auto record = redis_->Command({"GET", first.uuid});
  ASSERT_TRUE(record);
  auto state = DecodeTaskState(record->str);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->results, R"([{"Type":"bool","Value":true}])");
  EXPECT_GT(redis_->Command({"TTL", first.uuid})->integer, 0);
  EXPECT_EQ(worker->RunPending().value_or(-1), 0);
}

TEST_F(TaskQueueTest, ATaskThatFinishesAtOnceStillReachesItsRow) {
  // The worker already waits on the queue when the task is registered.
  auto worker = NewWorker(*queue_);
  std::thread run([&] { EXPECT_TRUE(worker->Launch()); });
  auto task = Register("ok");
  for (int i = 0; i < 500 && Row(task.uuid).status != "SUCCESS"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker->Stop();
  run.join();
  EXPECT_EQ(Row(task.uuid).status, "SUCCESS");
}

TEST_F(TaskQueueTest, ARestartLosesNoQueuedTask) {
  auto cut_off = Register("ok", "cut off");
  auto waiting = Register("ok", "waiting");
  // The first task's message sits in the processing list of the dead run.
  auto worker = DieAndRestart();
  ASSERT_EQ(worker->RunPending().value_or(-1), 2);
  EXPECT_EQ(ran_, (std::vector<std::string>{"cut off", "waiting"}));
  EXPECT_EQ(Row(cut_off.uuid).status, "SUCCESS");
  EXPECT_EQ(Row(waiting.uuid).status, "SUCCESS");
}

// A message that brings the process down mid-task was put back at every start, so the daemon
// died again on each restart. A task found started when the worker recovers is marked failed and
// dropped; one that had not started yet still runs.
TEST_F(TaskQueueTest, ATaskRunningWhenTheProcessDiedIsNotRunAgain) {
  auto crashed = Register("ok", "crashed");
  auto waiting = Register("ok", "waiting");
  auto worker = DieAndRestart(&crashed);
  EXPECT_EQ(Row(crashed.uuid).status, "FAILURE");
  EXPECT_EQ(Row(crashed.uuid).error, kCutOffError);
  ASSERT_EQ(worker->RunPending().value_or(-1), 1);
  EXPECT_EQ(ran_, std::vector<std::string>{"waiting"});
  EXPECT_EQ(redis_->Command({"LLEN", queue_->queue_key() + ":processing:test"})->integer, 0);
  ASSERT_TRUE(worker->Recover());  // nothing is left to bring back
  EXPECT_EQ(worker->RunPending().value_or(-1), 0);
}

TEST_F(TaskQueueTest, AStopDuringARunningTaskMarksItFailed) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  queue_->Register("slow", [&](const std::string&) -> Result<bool> {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  auto running = Register("slow");
  auto worker = NewWorker(*queue_);
  std::thread run([&] { EXPECT_TRUE(worker->Launch()); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto queued = Register("ok");  // newer than the running one; it must survive the stop

  ShutdownWorker(queue_.get(), *worker, *db_, clock_);
  auto state = queue_->GetState(running.uuid);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "FAILURE");
  EXPECT_EQ(state->error, kManualInterventionReason);
  EXPECT_EQ(Row(running.uuid).status, "FAILURE");
  EXPECT_EQ(Row(running.uuid).error, kManualInterventionReason);

  // The handler returns late; the mark of the stop stays, and the queued task is still there.
  release = true;
  run.join();
  EXPECT_EQ(queue_->GetState(running.uuid)->state, "FAILURE");
  EXPECT_EQ(queue_->GetState(queued.uuid)->state, "PENDING");
  auto next = NewWorker(*queue_);
  ASSERT_TRUE(next->Recover());
  EXPECT_EQ(next->RunPending().value_or(-1), 1);
  EXPECT_EQ(Row(queued.uuid).status, "SUCCESS");
}

TEST_F(TaskQueueTest, LastTaskSearch) {
  EXPECT_EQ(GetLastTaskUUID(*redis_, "task").error().message, "no tasks found in queue");
  auto older = Register("ok");
  clock_.Advance(std::chrono::seconds(5));
  auto newer = Register("ok");
  EXPECT_EQ(GetLastTaskUUID(*redis_, "task").value_or(""), newer.uuid);
  auto last = IsLastTaskRunning(queue_.get(), "task");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->running);  // PENDING
  EXPECT_EQ(last->uuid, newer.uuid);

  ASSERT_TRUE(redis_->Command({"SET", "task_broken", "{not json"}));
  EXPECT_FALSE(GetLastTaskUUID(*redis_, "task"));
  EXPECT_FALSE(IsLastTaskRunning(nullptr, "task"));
  (void)older;
}

// A Redis outage of a few seconds ended the worker after three launches, and the daemon with
// it. The worker waits an outage out instead, its pauses on the clock doubling up to a minute,
// runs tasks again once Redis is back, and starts again at the first pause after that. A stop
// during a pause ends it at once.
TEST_F(TaskQueueTest, TheWorkerOutlastsARedisOutage) {
  fakes::TcpRelay relay(address_.host, static_cast<uint16_t>(address_.port));
  RedisAddress relayed = address_;
  relayed.port = relay.port();
  RedisClient redis(relayed);
  auto queue = NewQueue(&redis);
  auto worker = NewWorker(*queue);
  std::thread run([&] { RunWorker(*worker, clock_); });
  struct Joiner {
    Worker& worker;
    std::thread& run;
    ~Joiner() {
      worker.Stop();
      if (run.joinable()) run.join();
    }
  } joiner{*worker, run};

  EXPECT_TRUE(Succeeds(Register("ok", "before")));

  relay.Down();
  const int pauses[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    ASSERT_TRUE(clock_.AwaitWaitersForTest(1, std::chrono::seconds(10))) << pauses[i];
    EXPECT_TRUE(LastMention("reconnecting in")
                    .ends_with("; reconnecting in " + std::to_string(pauses[i]) + " s"))
        << LastMention("reconnecting in");
    if (i + 1 < std::size(pauses)) clock_.Advance(std::chrono::seconds(pauses[i]));
  }
  EXPECT_TRUE(log_.Mentions("ERROR Worker cannot use Redis: "));

  // Back during the last pause: the worker connects when it ends.
  relay.Up();
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Succeeds(Register("ok", "after")));
  EXPECT_TRUE(log_.Has("INFO", "Worker reconnected to Redis"));
  EXPECT_EQ(ran_, (std::vector<std::string>{"before", "after"}));

  relay.Down();
  ASSERT_TRUE(clock_.AwaitWaitersForTest(1, std::chrono::seconds(10)));
  EXPECT_TRUE(LastMention("reconnecting in").ends_with("; reconnecting in 1 s"));
  const auto stopping = std::chrono::steady_clock::now();
  worker->Stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
}

// Redis is not there yet when the worker starts: it waits for it, and the orderly stop ends it
// once it serves.
TEST_F(TaskQueueTest, AWorkerStartedBeforeRedisWaitsForIt) {
  fakes::TcpRelay relay(address_.host, static_cast<uint16_t>(address_.port));
  relay.Down();
  RedisAddress relayed = address_;
  relayed.port = relay.port();
  RedisClient redis(relayed);
  auto queue = NewQueue(&redis);
  auto worker = NewWorker(*queue);
  std::thread run([&] { RunWorker(*worker, clock_); });
  struct Joiner {
    Worker& worker;
    std::thread& run;
    ~Joiner() {
      worker.Stop();
      if (run.joinable()) run.join();
    }
  } joiner{*worker, run};

  ASSERT_TRUE(clock_.AwaitWaitersForTest(1, std::chrono::seconds(10)));
  EXPECT_TRUE(LastMention("reconnecting in").ends_with("; reconnecting in 1 s"));
  relay.Up();
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Succeeds(Register("ok", "first")));

  const auto stopping = std::chrono::steady_clock::now();
  ShutdownWorker(queue.get(), *worker, *db_, clock_);
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

}  // namespace
}  // namespace keelbox::remote
