// The app jobs on a SQLite database and an appliance root in a temp dir, with scripted commands.
#include "apps/app_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/version_rule.h"
#include "apps/app_secrets.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::apps {
namespace {

namespace fs = std::filesystem;
using fakes::Exited;

// Write and MpdApps resolve this path under the scratch root, and SetUp puts the same string in
// the mpd settings, so the job and the tests work on one file.
constexpr const char* kMpdConf = "/data/mpd/config/config.json";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Deploy and Oper build a new job for each pass, so what one pass leaves for the next lives in the
// database, the files under the scratch root and the fake runner's call list. A test queues work
// with App, runs a pass, then reads back rows, commands, log lines and reports.
class AppJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. Without this wrapper SetUp would
    // go on and use a null db_.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    auto& deploy = *zconfig_.mutable_deploy();
    deploy.set_device_type("crest");
    deploy.set_mode("test");
    deploy.set_package_path("http://pkg.example/");
    // Only listed names are handled, and wordpress is left out for the tests that need an unlisted
    // one. The space before aria2 matters too: the operation test still expects that app to be
    // found.
    zconfig_.mutable_software()->set_name("smbt,qbittorrent,zorvi_ai_lite,mysql, aria2");
    // The Samba install turns this quota of 100 into 95400 on its command line, which is 954 for
    // each unit.
    zconfig_.mutable_smbt()->set_quota("100");
    zconfig_.mutable_smbt()->set_default_share_name("TimeMachine");
    zconfig_.mutable_smbt()->set_default_path("time");
    auto& mpd = *zconfig_.mutable_mpdserjson();
    mpd.set_path(kMpdConf);
    mpd.set_name("zorvi_mpd");
    mpd.set_mount_point("/data/mpd/vfs");
    db::CrestEntity device;
    // The tests trace these values through the job: the last six characters of the id end up in
    // the Samba name crest-456789, the address in the qbittorrent entry, and the order in the
    // report.
    device.device_id = "dev-123456789";
    device.ipaddress = "192.168.1.5";
    device.order_id = "order-7";
    Insert(device);
    db::ServiceEntity service;
    // The job runs nothing unless the stack is finished, so each test starts with that gate open.
    service.svc_state = "finish";
    Insert(service);
    runner_.Answer([this](const core::Command& c) {
      // The exit code is read when a command runs, so a test can change install_exit_ between
      // passes. The match on "install" also covers uninstall.sh, while a three-word command such
      // as docker stop zorvi_mpd gets 0.
      return Exited(c.argv.size() == 3 && Contains(c.argv[2], "install") ? install_exit_ : 0);
    });
  }

  template <class E>
  int64_t Insert(E row) {
    // The row is a copy, so a caller's object is unchanged by the insert. A failed insert is
    // reported as a test failure and gives id 0, and the test carries on.
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  // An app row in `state` with its "started" task.
  int64_t App(const std::string& name, const std::string& state, const std::string& parms = "null",
              const std::string& version = "") {
    db::AppEntity app;
    // An existing row is loaded first, so a second call for the same name updates it and keeps the
    // fields not set here, such as stop_ex_cmd. parms and version are overwritten even when the
    // caller leaves them at their defaults.
    if (auto row = db_->First<db::AppEntity>("name = ?", {name})) app = *row;
    app.name = name;
    app.state = state;
    app.parms = parms;
    app.version = version;
    if (state == "starting") app.service_state = "start";
    auto id = app.id ? db_->Save(app) : db_->Create(app);
    EXPECT_TRUE(id.has_value());
    db::TaskEntity task;
    task.task_obj = name;
    // Starting and stopping are queued as "oper" tasks for Oper, and the other states as "deploy"
    // tasks for Deploy. Each call adds a new task, even when the app row is reused.
    task.task_type = state == "starting" || state == "stopping" ? "oper" : "deploy";
    task.status = "started";
    Insert(task);
    return app.id;
  }
  void Write(const std::string& path, const std::string& text) {
    const fs::path p = scratch_->paths().Resolve(path);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // job reads it.
    std::ofstream(p) << text;
  }
  nlohmann::json MpdApps() {
    std::ifstream in(scratch_->paths().Resolve(kMpdConf));
    return nlohmann::json::parse(in)["apps"];
  }

  AppJobDeps Deps() {
    // The settings, database and lock come from the fixture, so jobs built by separate calls share
    // them. The lock in particular is a std::mutex, which can't be copied.
    return AppJobDeps{
        daemon_conf::ConfFiles{{{scratch_->paths(), clock_, runner_, net_, http_, env_}, zconfig_},
                               *db_,
                               mpd_conf_lock_,
                               nullptr},
        [this](std::string_view name, std::string_view version, std::string_view state,
               std::string_view order) {
          // Each report is flattened to name|version|state|order, so a test can compare the whole
          // list at once.
          reports_.push_back(std::string(name) + "|" + std::string(version) + "|" +
                             std::string(state) + "|" + std::string(order));
        }};
  }
  void Deploy() { DeployApp(Deps()).Run(); }
  void Oper() { OperApp(Deps()).Run(); }

  db::AppEntity AppRow(const std::string& name) {
    return db_->First<db::AppEntity>("name = ?", {name}).value();
  }
  db::TaskEntity TaskOf(const std::string& name) {
    // App adds a task on every call, so an app that went through several passes has several. The
    // last one belongs to the latest pass.
    return db_->Last<db::TaskEntity>("task_obj = ?", {name}).value();
  }
  // The bash commands run, in order.
  std::vector<core::Command> BashRuns() {
    std::vector<core::Command> out;
    for (const auto& c : runner_.calls()) {
      // Commands run without bash, such as docker stop, are left out, so the indexes and counts in
      // the tests refer to scripts only. The result is a copy and doesn't grow with later passes.
      if (c.argv.size() == 3 && c.argv[0] == "/bin/bash") out.push_back(c);
    }
    return out;
  }
  std::string LogText() {
    std::string all;
    for (const auto& l : log_.Lines()) all += l + "\n";
    return all;
  }

  // Order matters among these members: log_ is built from clock_, and db_ is destroyed before
  // scratch_, so the database closes before its directory object goes away.
  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::LogCapture log_{clock_};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  proto::ZConfig zconfig_;
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  std::mutex mpd_conf_lock_;
  int install_exit_ = 0;
  std::vector<std::string> reports_;
};

// One app row goes through install, reinstall and uninstall. The port and password are drawn once,
// stored under the app's name, reused by the second install and dropped by the uninstall.
TEST_F(AppJobsTest, GenericDatabaseInstallDrawsItsPortAndPasswordOnceAndUninstallDropsThem) {
  App("mysql", "initializing", "null", "8.0");
  Deploy();
  auto runs = BashRuns();
  ASSERT_EQ(runs.size(), 1u);
  const auto sec = db_->First<db::AppSecEntity>("name = ?", {"mysql"}).value();
  EXPECT_GE(sec.port, 1024);
  EXPECT_EQ(sec.password.size(), kDrawnSecretLength);
  // The port is a plain quoted argument, but the password appears only as a variable that bash
  // expands. Its value travels in extra_env and so stays out of the argument list.
  EXPECT_TRUE(Contains(runs[0].argv[2], "bash install.sh '" + std::to_string(sec.port) +
                                            "' \"$KEELBOX_APP_PASSWORD\""))
      << runs[0].argv[2];
  EXPECT_EQ(runs[0].extra_env, std::vector<std::string>{"KEELBOX_APP_PASSWORD=" + sec.password});
  EXPECT_EQ(AppRow("mysql").state, "finish");
  EXPECT_EQ(AppRow("mysql").service_state, "start");
  EXPECT_EQ(TaskOf("mysql").status, "finish");
  EXPECT_EQ(TaskOf("mysql").result, "success");
  EXPECT_EQ(db_->Count<db::AppVersionEntity>("name = ?", {"mysql"}).value(), 1);
  EXPECT_EQ(reports_, std::vector<std::string>{"mysql|8.0|finish|order-7"});
  EXPECT_FALSE(Contains(LogText(), sec.password));

  // Installed again: the same port and password.
  App("mysql", "initializing");
  Deploy();
  runs = BashRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].extra_env, runs[0].extra_env);
  EXPECT_TRUE(Contains(runs[1].argv[2], "'" + std::to_string(sec.port) + "'"));

  // Uninstalled: its row goes, the device's drawn defaults stay.
  ASSERT_TRUE(DrawnCredential(*db_, kSambaPassSecret).has_value());
  App("mysql", "uninstalling");
  Deploy();
  EXPECT_EQ(BashRuns().back().argv[2],
            "cd " + scratch_->paths().Resolve("/opt/mysql") + " && bash uninstall.sh");
  EXPECT_EQ(AppRow("mysql").state, "uninstall_success");
  EXPECT_EQ(AppRow("mysql").service_state, "stop");
  EXPECT_FALSE(db_->First<db::AppSecEntity>("name = ?", {"mysql"}).has_value());
  EXPECT_TRUE(StoredCredential(*db_, kSambaPassSecret).has_value());
}

TEST_F(AppJobsTest, AFailedDatabaseInstallLogsItsOutputWithThePasswordMasked) {
  // The installer fails and prints its environment, password included.
  runner_.Answer([](const core::Command& c) {
    std::string out;
    // Echoing the environment puts the real password in the command's output, which the job logs
    // on failure. The masking then has something to hide.
    for (const auto& e : c.extra_env) out += e + "\n";
    return Exited(1, out);
  });
  App("mysql", "initializing", "null", "8.0");
  Deploy();
  ASSERT_EQ(BashRuns().size(), 1u);
  // The drawn password stays stored although the install failed, which is what lets this test look
  // for it in the log.
  const auto sec = db_->First<db::AppSecEntity>("name = ?", {"mysql"}).value();
  const std::string log = LogText();
  EXPECT_FALSE(Contains(log, sec.password)) << log;
  EXPECT_TRUE(Contains(log, "status code 1. Output: KEELBOX_APP_PASSWORD=******")) << log;
}

TEST_F(AppJobsTest, NothingRunsUntilTheStackIsFinishedOrForUnlistedNames) {
  db::ServiceEntity failed;
  failed.svc_state = "failed";
  // The finished row from SetUp is still there, so one failed service beside it is enough to hold
  // the pass back.
  Insert(failed);
  App("mysql", "initializing");
  Deploy();
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(TaskOf("mysql").status, "started");

  // With the failed row gone only the finished one remains and the gate opens. From here wordpress
  // stays untouched because it isn't listed, not because of the stack.
  ASSERT_TRUE(db_->Delete<db::ServiceEntity>("svc_state = ?", {"failed"}).has_value());
  App("wordpress", "initializing");
  Deploy();
  EXPECT_EQ(TaskOf("wordpress").status, "started");
  EXPECT_EQ(AppRow("wordpress").state, "initializing");
}

TEST_F(AppJobsTest, ValuesOutsideTheirRulesFailTheTaskAndRunNothing) {
  struct Case {
    std::string name, parms, version;
  };
  // The cases cover a shell separator, a version that would read as an option, a path that climbs
  // out of its directory, and a path with a separator inside it.
  for (const Case& c : std::vector<Case>{
           {"mysql", "null", "1.0;reboot"},
           {"mysql", "null", "-rf"},
           {"smbt", R"({"samba_path":"../etc"})", ""},
           {"smbt", R"({"samba_path":"a/b"})", "1.0"},
       }) {
    SCOPED_TRACE(c.parms + c.version);
    // The reused row goes back to "initializing" and gets a new task, so the "failed" values below
    // come from this round. The runner keeps its calls across rounds, so a single script run in
    // one round also fails the later ones.
    App(c.name, "initializing", c.parms, c.version);
    Deploy();
    EXPECT_TRUE(BashRuns().empty());
    EXPECT_EQ(AppRow(c.name).state, "failed");
    EXPECT_EQ(TaskOf(c.name).result, "failed");
  }
}

TEST_F(AppJobsTest, SambaInstallUsesTheDrawnPasswordAndAFailureEndsThePass) {
  // smbt is queued first, so its failure comes while mysql is still waiting.
  App("smbt", "initializing", R"({"samba_path":"Bob's Time Machine"})");
  App("mysql", "initializing");
  install_exit_ = 1;
  Deploy();
  auto runs = BashRuns();
  ASSERT_EQ(runs.size(), 1u);  // mysql waits for the next pass
  const std::string password = StoredCredential(*db_, kSambaPassSecret).value();
  EXPECT_EQ(runs[0].extra_env, std::vector<std::string>{"KEELBOX_APP_PASSWORD=" + password});
  EXPECT_TRUE(Contains(runs[0].argv[2], "'crest-456789'")) << runs[0].argv[2];
  EXPECT_TRUE(Contains(runs[0].argv[2], "'95400'")) << runs[0].argv[2];
  // A single quote in a quoted word is written as '\'' in the shell, so Bob's becomes Bob'\''s.
  // The match begins at /data because the root may come before it, and time is the default path
  // from SetUp.
  EXPECT_TRUE(Contains(runs[0].argv[2], "/data/time/Bob'\\''s Time Machine'")) << runs[0].argv[2];
  EXPECT_EQ(AppRow("smbt").state, "failed");
  EXPECT_EQ(TaskOf("smbt").result, "failed");
  EXPECT_EQ(TaskOf("mysql").status, "started");
  EXPECT_FALSE(Contains(LogText(), password));

  // The next pass installs it with the same password.
  install_exit_ = 0;
  // App reuses the smbt row, now without a samba_path. mysql is still waiting as well, so index 1
  // below also relies on smbt being handled first.
  App("smbt", "initializing");
  Deploy();
  EXPECT_EQ(AppRow("smbt").state, "finish");
  EXPECT_EQ(BashRuns()[1].extra_env, runs[0].extra_env);
}

TEST_F(AppJobsTest, QbittorrentIsRegisteredWithTheStorageDaemonAndRemovedAgain) {
  // The two entries already present carry different kinds of auth, to show what adding and
  // removing another app does to them.
  Write(kMpdConf, R"({"apps": [{"app_name": "aria2", "addr": "a", "auth": {"sessionToken": "t"}},
                               {"app_name": "other", "addr": "o", "auth": {"accessKey": "k"}}]})");
  App("qbittorrent", "initializing", R"({"qb_username":"bob"})");
  Deploy();
  const std::string password = StoredCredential(*db_, kQbPasswordSecret).value();
  auto apps = MpdApps();
  ASSERT_EQ(apps.size(), 3u);
  // The new entry goes after the existing ones. Its address is the device's, its accessKey is the
  // qb_username from the parameters and its secretKey is the drawn password. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(apps[2], (nlohmann::json{{"app_name", "qbittorrent"},
                                     {"addr", "http://192.168.1.5:8090"},
                                     {"auth", {{"accessKey", "bob"}, {"secretKey", password}}}}));
  EXPECT_EQ(runner_.CountOf({"docker", "stop", "zorvi_mpd"}), 1u);
  EXPECT_EQ(QbittorrentLogin(*db_), (std::pair<std::string, std::string>("bob", password)));
  EXPECT_FALSE(Contains(LogText(), password));

  App("qbittorrent", "uninstalling");
  Deploy();
  EXPECT_EQ(AppRow("qbittorrent").state, "uninstall_success");
  apps = MpdApps();
  // Only the qbittorrent entry goes, but the rewrite also touches the rest: aria2 keeps its
  // sessionToken, while the lone accessKey of "other" is dropped and leaves an empty auth.
  EXPECT_EQ(apps, nlohmann::json::parse(R"([
      {"app_name": "aria2", "addr": "a", "auth": {"sessionToken": "t"}},
      {"app_name": "other", "addr": "o", "auth": {}}])"));
}

TEST_F(AppJobsTest, TheAssistantIsRegisteredAsChatWithAFreshSecretEachInstall) {
  Write(kMpdConf, R"({"apps": []})");
  App("zorvi_ai_lite", "initializing",
      R"({"open_ai_api_key":"sk-demo-key","enable_knowledge":true})");
  Deploy();
  auto runs = BashRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The API key and the secret are passed as variables for bash to expand. The bare true between
  // them is enable_knowledge from the parameters.
  EXPECT_TRUE(Contains(runs[0].argv[2],
                       "zorvi_ai_install && bash 'lite_install.sh' "
                       "\"$KEELBOX_APP_API_KEY\" true \"$KEELBOX_APP_SECRET\""))
      << runs[0].argv[2];
  ASSERT_EQ(runs[0].extra_env.size(), 2u);
  EXPECT_EQ(runs[0].extra_env[0], "KEELBOX_APP_API_KEY=sk-demo-key");
  // The secret is taken from the command's environment by cutting off the variable name. The
  // comparison below then proves that the installer and the daemon's config got the same value.
  const std::string secret = runs[0].extra_env[1].substr(std::string("KEELBOX_APP_SECRET=").size());
  EXPECT_EQ(secret.size(), kDrawnSecretLength);
  EXPECT_EQ(MpdApps(),
            nlohmann::json::parse(R"([{"app_name": "chat", "addr": "http://127.0.0.1:9009",
      "auth": {"accessKey": "apiUser", "secretKey": ")" +
                                  secret + R"("}}])"));
  EXPECT_FALSE(Contains(LogText(), secret));
  EXPECT_FALSE(Contains(LogText(), "sk-demo-key"));

  App("zorvi_ai_lite", "uninstalling");
  Deploy();
  EXPECT_EQ(AppRow("zorvi_ai_lite").state, "uninstall_success");
  // The list must stay an empty array. A null or a missing "apps" key would not compare equal.
  EXPECT_EQ(MpdApps(), nlohmann::json::array());
}

TEST_F(AppJobsTest, OperationJobStartsStopsAndLeavesTheAssistantToItsContainer) {
  App("aria2", "starting");
  Oper();
  EXPECT_EQ(BashRuns().at(0).argv[2],
            "cd " + scratch_->paths().Resolve("/opt/aria2") + " && bash startup.sh");
  EXPECT_EQ(AppRow("aria2").state, "start_success");
  EXPECT_EQ(TaskOf("aria2").result, "success");

  db::AppEntity stop;
  stop.stop_ex_cmd = "docker stop aria2";
  stop.service_state = "stop";
  // The custom stop command has to be stored before App queues the stop: App loads this row and
  // saves it back with stop_ex_cmd intact.
  ASSERT_TRUE(db_->Updates(stop, "name = ?", {"aria2"}).has_value());
  App("aria2", "stopping");
  // This replaces the answer from SetUp for the rest of the test, so every later command exits
  // with 3.
  runner_.Answer([](const core::Command&) { return Exited(3); });
  Oper();
  EXPECT_TRUE(Contains(BashRuns().at(1).argv[2], "&& docker stop aria2"));
  EXPECT_EQ(AppRow("aria2").state, "stop_failed");
  EXPECT_EQ(TaskOf("aria2").result, "failed");

  App("zorvi_ai_lite", "starting");
  App("wordpress", "starting");  // not in the list
  Oper();
  // The two runs are the start and stop of aria2. The assistant's task moves to "process" while
  // its app stays "starting", and no script runs for it.
  EXPECT_EQ(BashRuns().size(), 2u);
  EXPECT_EQ(TaskOf("zorvi_ai_lite").status, "process");
  EXPECT_EQ(AppRow("zorvi_ai_lite").state, "starting");
  EXPECT_EQ(TaskOf("wordpress").status, "started");
}

}  // namespace
}  // namespace keelbox::apps
