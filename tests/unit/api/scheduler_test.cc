// The registration route through a real server on a loopback port, a SQLite database in a temp
// dir and a real redis-server (scripts/services).
#include "api/v2/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/entities.h"
#include "fakes/api_server_fixture.h"
#include "fakes/jwt.h"
#include "remote/task_queue.h"
#include "remote/worker_control.h"
#include "unit/remote/redis_test_support.h"

namespace keelbox::api::v2 {
namespace {

// Stored as the bucket's token_key in SetUp and used to sign the token in Post(); the device token
// is accepted because the two agree.
const std::string kOwnerKey = "owner-key-of-mybucket";

std::string Refused(const std::string& message) {
  return R"({"code":400,"message":")" + message + R"(","result":null})";
}

// SetUp prepares the database rows and the queue but starts no server. Each test calls Serve()
// itself before its first Post(), because the trusted networks differ from test to test.
class SchedulerTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    // Databases 9 to 12; the queue's own tests take 1 to 8, the daemon's 14 and 15.
    auto address = remote::testing::FreshRedis(9);
    // Skipping in SetUp also keeps the test body from running, so a machine without redis reports
    // skipped tests, not failures.
    if (!address) GTEST_SKIP() << remote::testing::kNoRedis;
    db::CrestEntity device;
    device.device_id = "dev-1";
    ASSERT_TRUE(db_->Create(device));
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    ASSERT_TRUE(db_->Create(bucket));
    address_ = *address;
    redis_ = std::make_unique<remote::RedisClient>(address_);
    queue_ = std::make_unique<remote::TaskQueue>(*redis_, clock_);
    // The one handler on this queue, which succeeds at once. Task id 2 maps to this name, so the
    // test that runs a worker posts that id.
    queue_->Register("restart_docker", [](const std::string&) -> Result<bool> { return true; });
  }

  // With the default empty list no network is trusted, so even the loopback client needs a token.
  // A second call replaces scheduler_, so the running server has to be stopped first.
  void Serve(std::vector<std::string> trusted = {}) {
    env_.trusted_internal = std::move(trusted);
    StartServing([this](http::Server& s) {
      scheduler_ = std::make_unique<Scheduler>(
          SchedulerDeps{*db_, *queue_, redis_.get(), clock_, env_}, s.Authentication());
      scheduler_->RegisterRoutes(s.Routes());
    });
  }

  std::string Post(const std::string& body, bool with_token = true) {
    std::vector<std::string> headers;
    if (with_token) {
      headers.push_back("Authorization: Bearer " +
                        fakes::MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey));
    }
    return client_->Call("POST", "/v2/scheduler/register", headers, body).body;
  }

  int64_t QueueLength() { return redis_->Command({"LLEN", queue_->queue_key()})->integer; }
  std::vector<db::TaskEntity> Rows() { return db_->Find<db::TaskEntity>().value(); }

  // Members are destroyed in reverse order: scheduler_ goes before the queue_ it uses, and queue_
  // before the redis_ it was built on. Keep the order when adding members.
  remote::RedisAddress address_;
  std::unique_ptr<remote::RedisClient> redis_;
  std::unique_ptr<remote::TaskQueue> queue_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, RegisterRunAndTheOutcomeReachesTheRow) {
  Serve();
  const std::string answer = Post(R"({"id":2,"content":{"why":"stuck"},"target":"crest"})");
  ASSERT_NE(answer.find(R"("task_name":"restart_docker")"), std::string::npos) << answer;
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // A reference into the snapshot taken above, which does not follow the database; the status
  // after the run is therefore read with a fresh Rows().
  const db::TaskEntity& row = rows[0];
  EXPECT_TRUE(row.uuid.starts_with("task_"));
  EXPECT_NE(answer.find(R"("task_uuid":")" + row.uuid + "\""), std::string::npos);
  EXPECT_EQ(row.status, "PENDING");
  EXPECT_EQ(row.task_id, 2);
  EXPECT_EQ(row.content, R"({"why":"stuck"})");
  EXPECT_EQ(row.target, "crest");
  EXPECT_EQ(QueueLength(), 1);

  // The worker deals only with the queue. This callback, given the task's uuid, is what carries
  // the outcome over to the database row, which would otherwise stay "PENDING".
  remote::Worker worker(*queue_, "test", [this](const std::string& uuid) {
    remote::PostTaskHandler(*queue_, *db_, uuid);
  });
  // An error becomes -1, so it cannot pass for one task run.
  ASSERT_EQ(worker.RunPending().value_or(-1), 1);
  EXPECT_EQ(Rows()[0].status, "SUCCESS");
}

TEST_F(SchedulerTest, RequestChecks) {
  Serve();
  struct Case {
    std::string body;
    std::string want;
  };
  // Each case fails a different check: unreadable body, unknown id, content that is a string where
  // an object is needed, a forbidden character, a directory name of "..", and a password of five
  // lowercase letters where at least six characters of mixed kinds are asked for.
  const Case cases[] = {
      {"{not json", Refused("The parameter is incorrect")},
      {R"({"id":3})", Refused("Invalid task ID")},
      {R"({"id":21,"content":"photos"})", Refused("missing or invalid 'samba_path' in Content")},
      {R"({"id":21,"content":{"samba_path":"a?b"}})",
       Refused("invalid samba directory name: directory name contains invalid characters")},
      {R"({"id":21,"content":{"samba_path":".."}})",
       Refused("invalid samba directory name: directory name contains invalid characters")},
      {R"({"id":22,"content":{"samba_pass":"short"}})",
       Refused(
           "password must be 6-18 characters long, and contain uppercase, lowercase, and digits")},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.body), c.want) << c.body;
  // Checked once after the loop: a row or queue entry left by any of the refused bodies would show
  // here.
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(QueueLength(), 0);

  // Accepted and queued although no handler exists; the password stays out of the row and log.
  EXPECT_NE(Post(R"({"id":11})").find("restart_iot"), std::string::npos);
  EXPECT_NE(Post(R"({"id":22,"content":{"samba_pass":"Secret123"}})").find("modify_smbt_user_pass"),
            std::string::npos);
  EXPECT_NE(Post(R"({"id":1,"content":""})").find("reboot"), std::string::npos);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // The three rows follow the order of the posts. Absent content is stored as "null", the object
  // that held only the password as "{}", and an empty string as an empty string.
  EXPECT_EQ(rows[0].content, "null");
  EXPECT_EQ(rows[1].content, "{}");
  EXPECT_EQ(rows[2].content, "");
  EXPECT_EQ(QueueLength(), 3);
  EXPECT_EQ(log_->text().find("Secret123"), std::string::npos);
}

TEST_F(SchedulerTest, OnlyTrustedCallersOrDeviceTokensMayRegister) {
  Serve();  // loopback is not trusted here
  EXPECT_EQ(Post(R"({"id":1})", false), Refused("token must exist"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(QueueLength(), 0);
  // Stopped before Serve() replaces the Scheduler that this server's routes belong to.
  StopServer();

  Serve({"127.0.0.0/8"});
  EXPECT_NE(Post(R"({"id":1})", false).find(R"("task_name":"reboot")"), std::string::npos);
  // One entry, not two: the refused call above added nothing.
  EXPECT_EQ(QueueLength(), 1);
}

TEST_F(SchedulerTest, AnUnreachableQueueIsTriedFiveTimesAndLeavesNothing) {
  Serve();
  // Nothing is expected to listen on port 1, so commands sent through this client fail. Only the
  // queue is dead; the Scheduler still gets the working redis_ for its other use.
  remote::RedisClient nowhere(*remote::RedisAddress::Parse("127.0.0.1:1"));
  remote::TaskQueue dead(nowhere, clock_);
  StopServer();
  StartServing([&](http::Server& s) {
    scheduler_ = std::make_unique<Scheduler>(SchedulerDeps{*db_, dead, redis_.get(), clock_, env_},
                                             s.Authentication());
    scheduler_->RegisterRoutes(s.Routes());
  });
  const auto before = clock_.SteadyNow();
  EXPECT_EQ(Post(R"({"id":2})"), Refused("Failed to register task"));
  // Five attempts have four pauses between them, four seconds in all. They pass on the test's
  // clock, which is why the sum can be compared exactly.
  EXPECT_EQ(clock_.SteadyNow() - before, std::chrono::seconds(4));
  EXPECT_NE(log_->text().find("Failed to register task attempt 5: "), std::string::npos);
  // The failed registration must not leave a row for a task that was never queued.
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace keelbox::api::v2
