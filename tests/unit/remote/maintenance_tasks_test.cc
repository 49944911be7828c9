// The maintenance task handlers against a scripted command runner, a temp-dir appliance root and
// a SQLite database.
#include "remote/maintenance_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/net_interfaces.h"
#include "db/entities.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "remote/redis_client.h"
#include "remote/task_message.h"
#include "remote/task_queue.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::remote {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Commands are counted by comparing the whole argument list, so a changed flag or order counts as
// zero. The file name fits the service row of SetUp, which has use_cn_mirror off.
const Argv kUp = {"docker-compose", "-f", "docker-compose.yml", "up", "-d", "--force-recreate"};
const Argv kDown = {"docker-compose", "-f", "docker-compose.yml", "down"};

// Builds a handler argument in its queued form. In these tests id 20 unmounts, 21 mounts, 22 sets
// the password, 23 starts and 24 stops Samba, while 1 reboots, 2 restarts Docker and 10 restarts
// the MPD container.
std::string Arg(int64_t id, const std::string& content) {
  return EncodeTaskArg({.id = id, .content_json = content, .target = "t"});
}

// Gives each test a small appliance tree under a scratch root, so that a path such as
// /data/time/old stands for a directory below root_. Tests judge a task by the files it leaves,
// the commands it ran and its result.
class MaintenanceTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    root_ = scratch_->root();
    fs::create_directories(root_ + "/opt/smbt_install");
    fs::create_directories(root_ + "/opt/keelbox");
    fs::create_directories(root_ + "/root");
    fs::create_directories(root_ + "/data/time/old/sub");
    // A file two levels down makes sure that removing the share has to be recursive.
    ASSERT_TRUE(core::WriteFileAtomic(root_ + "/data/time/old/sub/file", "x", 0644));
    // The lines around SAMBA_PATH are there to show that an edit leaves its neighbours and their
    // order alone.
    Write("/opt/smbt_install/.env", "QUOTA=100G\nSAMBA_PATH=/data/time/old\nPASS=Old123\n");
    Write("/root/.bashrc",
          "alias ll='ls -l'\n# SAMBA_PATH is set below\nexport SAMBA_PATH=/data/time/old\n");
    db::ServiceEntity service;
    service.use_cn_mirror = false;
    ASSERT_TRUE(db_->Create(service));
    tasks_ = std::make_unique<MaintenanceTasks>(MaintenanceDeps{
        {{scratch_->paths(), clock_, runner_, net_, http_, env_}, zconfig_}, *db_, "/root"});
  }

  void Write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(core::WriteFileAtomic(root_ + rel, text, 0644));
  }
  std::string Read(const std::string& rel) {
    return core::ReadFile(root_ + rel).value_or("<none>");
  }
  int Count(const Argv& argv) { return static_cast<int>(runner_.CountOf(argv)); }

  // Declared before log_, which takes it on construction. tasks_ comes last and is therefore
  // destroyed before the objects it was built with.
  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::LogCapture log_{clock_};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  std::string root_;
  proto::ZConfig zconfig_;
  // Commands that are not scripted succeed, so a test scripts just the failures it needs.
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  std::unique_ptr<MaintenanceTasks> tasks_;
};

TEST_F(MaintenanceTasksTest, MountReplacesTheSharedDirectoryAndRestartsSamba) {
  auto done = tasks_->ModifySmbtConfTask(Arg(21, R"({"samba_path":"new share"})"));
  // The result has two layers: an error means that the task failed, and the bool inside says
  // whether the work was done. Later checks on the outer layer alone accept either bool.
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE(fs::exists(root_ + "/data/time/old"));
  // The old share is removed, but its parent has to survive, because the new share lives under it
  // too.
  EXPECT_TRUE(fs::exists(root_ + "/data/time"));
  // The value stands bare in .env but quoted in .bashrc, where the shell would otherwise end it at
  // the space in "new share".
  EXPECT_EQ(Read("/opt/smbt_install/.env"),
            "QUOTA=100G\nSAMBA_PATH=/data/time/new share\nPASS=Old123\n");
  // The comment line does not begin with the export prefix and stays.
  EXPECT_EQ(
      Read("/root/.bashrc"),
      "alias ll='ls -l'\n# SAMBA_PATH is set below\nexport SAMBA_PATH='/data/time/new share'\n");
  EXPECT_EQ(Count(kUp), 1);
  auto calls = runner_.calls();
  ASSERT_FALSE(calls.empty());
  // The compose file is given without a directory, so the command has to run in the directory that
  // holds it.
  EXPECT_EQ(calls.back().dir, root_ + "/opt/smbt_install");
  EXPECT_EQ(Count({"bash", "-c", "source '" + root_ + "/root/.bashrc'"}), 1);
}

TEST_F(MaintenanceTasksTest, MountWithRetainedDataKeepsTheOldDirectory) {
  // Without retain_data the old directory is deleted, as the test above shows, so keeping the data
  // has to be asked for.
  ASSERT_TRUE(tasks_->ModifySmbtConfTask(Arg(21, R"({"samba_path":"new","retain_data":true})")));
  EXPECT_TRUE(fs::exists(root_ + "/data/time/old/sub/file"));
  EXPECT_EQ(Count(kUp), 1);
}

TEST_F(MaintenanceTasksTest, BadNamesChangeNothing) {
  // The contents are a parent name, a name whose line feed would add a PASS line to .env, a number
  // in place of a string, and JSON that is not an object.
  for (const char* content : {R"({"samba_path":".."})", R"({"samba_path":"a\nPASS=x"})",
                              R"({"samba_path":5})", R"("text")"}) {
    auto done = tasks_->ModifySmbtConfTask(Arg(21, content));
    ASSERT_TRUE(done) << content;
    // A bad name is not an error of the task: the outer result holds, and the false inside says
    // that nothing was done.
    EXPECT_FALSE(*done) << content;
  }
  EXPECT_TRUE(fs::exists(root_ + "/data/time/old/sub/file"));
  EXPECT_EQ(Read("/opt/smbt_install/.env"), "QUOTA=100G\nSAMBA_PATH=/data/time/old\nPASS=Old123\n");
  EXPECT_EQ(Count(kUp), 0);
}

TEST_F(MaintenanceTasksTest, AParentNameInTheEnvironmentFileIsNeverDeleted) {
  // /data/time/.. is /data itself, so deleting this path would take every share and everything
  // beside them.
  Write("/opt/smbt_install/.env", "SAMBA_PATH=/data/time/..\n");
  tasks_->DeleteSambaDirectoryIfExists();
  EXPECT_TRUE(fs::exists(root_ + "/data/time/old/sub/file"));
}

TEST_F(MaintenanceTasksTest, PasswordReplacesEveryPassLineAndIsNotLogged) {
  // Two PASS lines with another line between them show that each is replaced in place and neither
  // is dropped or moved.
  Write("/opt/smbt_install/.env", "PASS=a\nQUOTA=1\nPASS=b\n");
  ASSERT_TRUE(tasks_->ModifySmbtConfTask(Arg(22, R"({"samba_pass":"NewPass9"})")));
  EXPECT_EQ(Read("/opt/smbt_install/.env"), "PASS=NewPass9\nQUOTA=1\nPASS=NewPass9\n");
  // The file had no PASS line before, so the export is added to it, in quotes.
  EXPECT_NE(Read("/root/.bashrc").find("export PASS='NewPass9'\n"), std::string::npos);
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("NewPass9"), std::string::npos) << line;
  EXPECT_EQ(Count(kUp), 1);
}

TEST_F(MaintenanceTasksTest, UmountForgetsTheDirectoryAndStopsSamba) {
  // The content "null" carries no retain_data, so the directory goes as well.
  auto done = tasks_->UmountSmbtDirTask(Arg(20, "null"));
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE(fs::exists(root_ + "/data/time/old"));
  EXPECT_EQ(Read("/opt/smbt_install/.env"), "QUOTA=100G\nPASS=Old123\n");
  // The comment line disappears too, because it names SAMBA_PATH. A mount rewrites the export line
  // alone and keeps the comment.
  EXPECT_EQ(Read("/root/.bashrc"), "alias ll='ls -l'\n");
  EXPECT_EQ(Count(kDown), 1);
  // The flag file records that Samba was stopped on purpose. A start removes it again.
  EXPECT_TRUE(fs::exists(root_ + "/opt/keelbox/.smbt_flag"));
}

TEST_F(MaintenanceTasksTest, UmountFailsWhenTheEnvironmentFileIsMissing) {
  fs::remove(root_ + "/opt/smbt_install/.env");
  // retain_data keeps the directory out of the matter, so the missing .env is what makes the task
  // fail, and it does so before the containers are taken down.
  EXPECT_FALSE(tasks_->UmountSmbtDirTask(Arg(20, R"({"retain_data":true})")));
  EXPECT_EQ(Count(kDown), 0);
}

TEST_F(MaintenanceTasksTest, StopTwiceStillStopsAndStartRemovesTheFlag) {
  ASSERT_TRUE(tasks_->OperSmbtTask(Arg(24, "null")));
  // The flag file exists by now, yet the second stop has to run the command again instead of
  // trusting the flag.
  ASSERT_TRUE(tasks_->OperSmbtTask(Arg(24, "null")));
  EXPECT_EQ(Count(kDown), 2);
  EXPECT_TRUE(fs::exists(root_ + "/opt/keelbox/.smbt_flag"));
  ASSERT_TRUE(tasks_->OperSmbtTask(Arg(23, "null")));
  EXPECT_EQ(Count(kUp), 1);
  EXPECT_FALSE(fs::exists(root_ + "/opt/keelbox/.smbt_flag"));
}

TEST_F(MaintenanceTasksTest, ComposeFileFollowsTheMirrorChoice) {
  ASSERT_TRUE(db_->Exec("UPDATE service SET use_cn_mirror=1"));
  ASSERT_TRUE(tasks_->OperSmbtTask(Arg(24, "null")));
  EXPECT_EQ(Count({"docker-compose", "-f", "docker-compose-cn.yml", "down"}), 1);
  ASSERT_TRUE(db_->Exec("DELETE FROM service"));
  // Without a service row there is no choice to read, and the name falls back to the cn file.
  EXPECT_EQ(tasks_->GetComposeFileName(), "docker-compose-cn.yml");
}

TEST_F(MaintenanceTasksTest, RebootAndDockerRestart) {
  auto reboot = tasks_->RebootTask(Arg(1, ""));
  ASSERT_TRUE(reboot && *reboot);
  // The reboot is handed to "at" for a minute later, so the handler can return its result while
  // the machine is still up.
  EXPECT_EQ(Count({"/bin/bash", "-c", "echo 'reboot' | at now + 1 minutes"}), 1);

  const auto before = clock_.SteadyNow();
  ASSERT_TRUE(tasks_->RestartDockerTask(Arg(2, "")));
  // The handler waits on the clock it was given, so the 20 seconds pass on the manual clock and
  // the test does not sleep.
  EXPECT_EQ(clock_.SteadyNow() - before, std::chrono::seconds(20));
  EXPECT_EQ(Count({"systemctl", "restart", "docker"}), 1);

  runner_.On({"systemctl", "restart", "docker"}, "failed", 1);
  auto failed = tasks_->RestartDockerTask(Arg(2, ""));
  ASSERT_FALSE(failed);
  // The message comes from the exit status, not from the command's output "failed".
  EXPECT_EQ(failed.error().message, "exit status 1");
}

// Anything that can write to the queue reaches the worker without the registration route. A
// password message with line feeds wrote shell lines into root's ".bashrc" and the Samba ".env";
// a message of one task under another's name ran with the wrong handler.
TEST_F(MaintenanceTasksTest, QueuedTasksPassTheRoutesChecksBeforeTheyRun) {
  RedisClient unused(*RedisAddress::Parse("127.0.0.1:1"));
  // The queue serves only as the table of handlers by name here. The test calls them directly and
  // sends nothing through Redis.
  TaskQueue queue(unused, clock_);
  tasks_->RegisterWith(queue);
  const std::string env_before = Read("/opt/smbt_install/.env");
  const std::string bashrc_before = Read("/root/.bashrc");
  // In order: a line feed inside a password, a mount message with id 21 under the password task's
  // name, a line feed inside a path, and an argument that does not decode.
  const std::pair<std::string, std::string> attacks[] = {
      {"modify_smbt_user_pass", Arg(22, R"({"samba_pass":"Abc123\nSAMBA_PATH=/"})")},
      {"modify_smbt_user_pass", Arg(21, R"({"samba_path":"x"})")},
      {"mount_smbt_dir", Arg(21, R"({"samba_path":"x\nPASS=y"})")},
      {"start_smbt", "not base64"},
  };
  for (const auto& [name, arg] : attacks) {
    const TaskHandler* handler = queue.HandlerOf(name);
    ASSERT_NE(handler, nullptr) << name;
    // Through the queue a bad message is an error, whereas the handler called directly in
    // BadNamesChangeNothing returns a false result.
    EXPECT_FALSE((*handler)(arg)) << name;
  }
  EXPECT_EQ(Read("/opt/smbt_install/.env"), env_before);
  EXPECT_EQ(Read("/root/.bashrc"), bashrc_before);
  EXPECT_EQ(Count(kUp), 0);

  // The same route with a proper message has to work, or the refusals above could come from a
  // handler that refuses everything.
  auto ok = (*queue.HandlerOf("modify_smbt_user_pass"))(Arg(22, R"({"samba_pass":"Abc123"})"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(Read("/opt/smbt_install/.env"), "QUOTA=100G\nSAMBA_PATH=/data/time/old\nPASS=Abc123\n");
}

// A task whose one action failed reports FAILURE with the error, so that the cloud operator does
// not read SUCCESS for a share that is not running.
TEST_F(MaintenanceTasksTest, ATaskWhoseActionFailedFails) {
  runner_.On(kUp, "no such image", 1);
  runner_.On(kDown, "daemon down", 1);
  runner_.On({"docker", "start", "zorvi_mpd"}, "no such container", 1);
  // The container to restart is named by the configuration, so this name must match the command
  // scripted above.
  zconfig_.mutable_mpdserjson()->set_name("zorvi_mpd");
  auto start = tasks_->OperSmbtTask(Arg(23, "null"));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "failed to execute docker-compose up: exit status 1");
  EXPECT_FALSE(tasks_->OperSmbtTask(Arg(24, "null")));
  EXPECT_FALSE(tasks_->RestartMpdTask(Arg(10, "null")));

  // The edits are the action of "modify_smbt_user_pass"; the start after them is best effort.
  auto edited = tasks_->ModifySmbtConfTask(Arg(22, R"({"samba_pass":"Abc123"})"));
  ASSERT_TRUE(edited && *edited);
  fs::remove(root_ + "/opt/smbt_install/.env");
  auto missing = tasks_->ModifySmbtConfTask(Arg(22, R"({"samba_pass":"Abc123"})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to open file: "))
      << missing.error().message;
  // The .env file exists again, so the failure below can come only from the missing .bashrc: both
  // edits count towards the result.
  Write("/opt/smbt_install/.env", "");
  fs::remove(root_ + "/root/.bashrc");
  EXPECT_FALSE(tasks_->ModifySmbtConfTask(Arg(21, R"({"samba_path":"new","retain_data":true})")));
}

}  // namespace
}  // namespace keelbox::remote
