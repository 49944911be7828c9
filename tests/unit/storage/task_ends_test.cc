#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appliance/package_info.h"
#include "apps/app_task_end.h"
#include "core/config.h"
#include "db/task_rows.h"
#include "device/wifi_service.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "storage/failed_sweep.h"
#include "storage/init_sev.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

using namespace std::chrono_literals;
using fakes::Exited;
using fakes::FakeRunner;
using fakes::LogCapture;
using fakes::Unscripted;

// What "ps" shows on a box where both scripts run: each under its own wrapper shell, which only
// mentions the script in its command text.
constexpr const char* kProcessList =
    "    1     1 /sbin/init\n"
    "  200   200 /bin/bash -c rm -rf /opt/keelbox_install && cd /opt/keelbox_install && bash "
    "keelbox_install_vault.sh 'a' 'b' true\n"
    "  201   200 bash keelbox_install_vault.sh a b true\n"
    "  300   300 /bin/bash -c bash /opt/keelbox_install/reset.sh -r\n"
    "  301   300 bash /opt/keelbox_install/reset.sh -r\n";

class TaskEndsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A fresh database (tables run these tests case by case).
  void Reset() {
    clock_.Set(db::testing::TestEpoch());
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    runner_ = std::make_unique<FakeRunner>(Unscripted::kSucceeds);
    runner_->Answer([](const core::Command& c) -> Result<core::CommandResult> {
      if (c.argv[0] == "ps") return Exited(0, kProcessList);
      // A device with a wireless interface that can be an access point.
      if (c.argv == std::vector<std::string>{"iw", "dev"}) {
        return Exited(0, "phy#0\n\tInterface wlan0\n");
      }
      if (c.argv == std::vector<std::string>{"iw", "list"}) {
        return Exited(0, "Wiphy phy0\n\tSupported interface modes:\n\t\t * AP\n");
      }
      return Exited(0);
    });
    reports_.clear();
  }

  int64_t AddTask(std::string_view obj, std::string_view type, std::string_view status,
                  int64_t associated = 0) {
    return db::testing::AddTaskRow(*db_, obj, type, status, associated);
  }
  db::TaskEntity Task(int64_t id) { return *db_->First<db::TaskEntity>("id=?", {id}); }
  int64_t AddService(std::string_view svc_state, std::string_view cyfs_state = "") {
    db::ServiceEntity s;
    s.svc_state = svc_state;
    s.cyfs_state = cyfs_state;
    return *db_->Create(s);
  }
  db::ServiceEntity Service(int64_t id) { return *db_->First<db::ServiceEntity>("id=?", {id}); }
  int64_t AddApp(std::string_view name, std::string_view state) {
    db::AppEntity a;
    a.name = name;
    a.state = state;
    return *db_->Create(a);
  }
  db::AppEntity App(int64_t id) { return *db_->First<db::AppEntity>("id=?", {id}); }

  void Sweep(int minutes, std::optional<core::Clock::SystemTime> start = std::nullopt) {
    const device::WifiDeps wifi{{Platform(), *db_, zconfig_}, RecordReports()};
    SweepTimedOutWork({Platform(), *db_, wifi}, minutes, start);
  }
  device::WifiReport RecordReports() {
    return [this](std::string_view, std::string_view state, std::string_view, std::string_view,
                  std::string_view mode) {
      reports_.push_back(std::string(state) + "|" + std::string(mode));
    };
  }
  core::Platform Platform() { return {scratch_->paths(), clock_, *runner_, net_, http_, env_}; }
  // The targets of the "kill" commands run so far.
  std::vector<std::string> Kills() const {
    std::vector<std::string> out;
    for (const auto& argv : runner_->argvs()) {
      if (argv[0] == "kill") out.push_back(argv.back());
    }
    return out;
  }

  core::ManualClock clock_;
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  std::unique_ptr<FakeRunner> runner_;
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  proto::ZConfig zconfig_;
  std::vector<std::string> reports_;  // Wi-Fi reports, "state|mode"
};

TEST_F(TaskEndsTest, StartUpSweepFailsWhatThePreviousRunLeftTransitional) {
  struct Case {
    const char* name;
    bool app;  // an app row, else a service row
    const char* state;
    const char* cyfs_state;
    const char* task_obj;  // the kind whose newest task the sweep should (or not) finish
    const char* task_type;
    const char* want_state;
    const char* want_cyfs_state;
    const char* want_task_status;
    std::vector<std::string> want_kills;
    core::Clock::Duration want_wait;
  } cases[] = {
      {"svc initializing",
       false,
       "initializing",
       "",
       "svc",
       "deploy",
       "failed",
       "",
       "finish",
       {"-200"},
       0s},
      {"svc resetting",
       false,
       "resetting",
       "",
       "all_storage",
       "reset",
       "failed",
       "",
       "finish",
       {"-300"},
       0s},
      {"svc upgrading",
       false,
       "upgrading",
       "",
       "svc",
       "deploy",
       "upgrade_failed",
       "",
       "finish",
       {"-200"},
       5s},
      {"cyfs initializing",
       false,
       "finish",
       "initializing",
       "cyfs",
       "deploy",
       "finish",
       "failed",
       "finish",
       {},
       0s},
      {"svc finished",
       false,
       "finish",
       "finish",
       "svc",
       "deploy",
       "finish",
       "finish",
       "process",
       {},
       0s},
      {"svc pending",
       false,
       "pending_init",
       "",
       "svc",
       "deploy",
       "pending_init",
       "",
       "process",
       {},
       0s},
      {"app initializing",
       true,
       "initializing",
       "",
       "nextcloud",
       "deploy",
       "failed",
       "",
       "finish",
       {},
       0s},
      {"app uninstalling",
       true,
       "uninstalling",
       "",
       "nextcloud",
       "deploy",
       "failed",
       "",
       "finish",
       {},
       0s},
      {"app upgrading",
       true,
       "upgrading",
       "",
       "nextcloud",
       "deploy",
       "upgrade_failed",
       "",
       "finish",
       {},
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const int64_t older = AddTask(c.task_obj, c.task_type, "started");
    const int64_t newest = AddTask(c.task_obj, c.task_type, "process");
    const int64_t row = c.app ? AddApp("nextcloud", c.state) : AddService(c.state, c.cyfs_state);
    // Mining-pool and network tasks that no record waits on are left alone.
    const int64_t pool = AddTask("miner_pool", "deploy", "process", 4);
    const int64_t wifi = AddTask("wifi", "deploy", "process");
    clock_.Advance(1s);
    const auto before = clock_.Now();

    Sweep(0);

    if (c.app) {
      EXPECT_EQ(App(row).state, c.want_state);
    } else {
      EXPECT_EQ(Service(row).svc_state, c.want_state);
      EXPECT_EQ(Service(row).cyfs_state, c.want_cyfs_state);
    }
    EXPECT_EQ(Task(newest).status, c.want_task_status);
    EXPECT_EQ(Task(newest).result, "");  // the sweep never writes a result
    EXPECT_EQ(Task(older).status, "started");
    EXPECT_EQ(Task(pool).status, "process");
    EXPECT_EQ(Task(wifi).status, "process");
    EXPECT_EQ(Kills(), c.want_kills);
    EXPECT_EQ(clock_.Now() - before, c.want_wait);
  }
}

TEST_F(TaskEndsTest, PeriodicSweepCountsFromTheRecordsLastUpdate) {
  LogCapture log(clock_);
  const int64_t svc = AddService("initializing");
  const int64_t upgrading = AddApp("photos", "upgrading");
  const int64_t starting = AddApp("music", "starting");
  const int64_t task = AddTask("svc", "deploy", "process");

  clock_.Advance(29min);
  Sweep(30);
  EXPECT_EQ(Service(svc).svc_state, "initializing");
  EXPECT_EQ(App(upgrading).state, "upgrading");
  EXPECT_TRUE(Kills().empty());
  EXPECT_TRUE(log.Mentions("INFO updateTime is "));

  clock_.Advance(2min);
  const auto before = clock_.Now();
  Sweep(30);
  EXPECT_EQ(Service(svc).svc_state, "failed");
  EXPECT_EQ(Task(task).status, "finish");
  EXPECT_EQ(App(upgrading).state, "upgrade_failed");
  EXPECT_EQ(App(starting).state, "starting");
  EXPECT_EQ(Kills(), std::vector<std::string>{"-200"});
  // Above threshold 0 the sweep gives the stopped script 5 seconds.
  EXPECT_EQ(clock_.Now() - before, 5s);
  EXPECT_TRUE(log.Has("INFO", "The service deployment timed out and was marked as failed."));
}

// A start after a crash: the previous run left one deployment behind, this run's bootstrap
// writes the version into the service row (touching updated_at) and, on another box, makes a
// fresh first deployment request. Only the left-over work is failed.
TEST_F(TaskEndsTest, StartUpSweepSparesTheRequestOfThisStart) {
  auto bootstrap = [&](std::string_view device_type) {
    auto z = core::ParseCfgConfigText("{\"deploy\": {\"deviceType\": \"" +
                                      std::string(device_type) + "\"}}");
    ASSERT_TRUE(z.has_value());
    InitSev({Platform(), *db_, **z, nullptr});
  };
  struct Case {
    const char* name;
    const char* left_state;   // service row as the previous run left it
    const char* left_task;    // status of its newest deployment task, "" for none
    const char* want_state;   // after bootstrap and sweep
    const char* want_newest;  // status of the newest deployment task
    bool want_kill;
  } cases[] = {
      {"left deploying", "initializing", "process", "failed", "finish", true},
      {"left unrequested", "initializing", "started", "failed", "finish", true},
      {"fresh request", "", "", "initializing", "started", false},
      {"request after reset", "pending_init", "", "initializing", "started", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddService(c.left_state);
    if (*c.left_task) AddTask("svc", "deploy", c.left_task);

    clock_.Advance(10min);  // the box restarts
    const auto process_start = clock_.Now();
    clock_.Advance(3s);  // configuration, database, device bring-up
    bootstrap("diy");
    clock_.Advance(1ms);
    Sweep(0, process_start);

    auto services = *db_->Find<db::ServiceEntity>();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].svc_state, c.want_state);
    auto newest = db::LastTask(*db_, {db::kTaskObjSvc, db::kTaskTypeDeploy});
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->status, c.want_newest);
    EXPECT_EQ(Kills().size(), c.want_kill ? 1u : 0u);
  }
}

TEST_F(TaskEndsTest, ProcessStartOnlyMattersAtStartUp) {
  AddService("initializing");
  const int64_t task = AddTask("svc", "deploy", "process");
  const auto process_start = clock_.Now() - 1s;
  clock_.Advance(31min);
  Sweep(30, process_start);
  EXPECT_EQ(Task(task).status, "finish");
}

// A join the previous run had taken up ("process") stayed "initializing" for good, and every
// later join was refused. The start-up sweep ends it as the join job ends a failed join; work
// this start took up is its own.
TEST_F(TaskEndsTest, StartUpSweepEndsJoinsCutOffByTheStop) {
  struct Case {
    const char* name;
    bool stake;
    bool stake_in_service;     // an earlier stake "finish": the request is a stake increase
    const char* left_task;     // the join task as the previous run left it
    bool taken_by_this_start;  // moved to "process" after this process started
    const char* want_share;
    const char* want_task;  // "status|result"
    const char* want_requested_stake;
  } cases[] = {
      {"share joining", false, false, "process", false, "failed", "finish|failed", ""},
      {"first stake joining", true, false, "process", false, "failed", "finish|failed", "failed"},
      {"stake increase joining", true, true, "process", false, "finish", "finish|failed", "failed"},
      {"share not taken up yet", false, false, "started", false, "initializing", "started|", ""},
      {"share taken up by this start", false, false, "started", true, "initializing", "process|",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    db::MinerRegisterEntity share;
    share.space = "10";
    share.status = "initializing";
    share.is_stake = c.stake;
    const int64_t share_id = *db_->Create(share);
    db::MinerRegisterEntity other;  // an earlier share, in service
    other.status = "finish";
    const int64_t other_id = *db_->Create(other);
    const int64_t other_task = AddTask("miner_pool", "deploy", "finish", other_id);
    int64_t earlier_stake = 0, requested_stake = 0;
    if (c.stake_in_service) {
      db::StakeMinerEntity s;
      s.status = "finish";
      earlier_stake = *db_->Create(s);
    }
    if (c.stake) {
      db::StakeMinerEntity s;
      s.status = "initializing";
      requested_stake = *db_->Create(s);
    }
    const int64_t task = AddTask("miner_pool", "deploy", c.left_task, share_id);

    clock_.Advance(10min);  // the box restarts
    const auto process_start = clock_.Now();
    clock_.Advance(2s);
    if (c.taken_by_this_start) {
      ASSERT_TRUE(db::SetTaskProcess(*db_, task));
    }
    clock_.Advance(1ms);
    Sweep(0, process_start);

    auto row = *db_->First<db::MinerRegisterEntity>("id=?", {share_id});
    EXPECT_EQ(row.status, c.want_share);
    EXPECT_EQ(Task(task).status + "|" + Task(task).result, c.want_task);
    EXPECT_EQ(db_->First<db::MinerRegisterEntity>("id=?", {other_id})->status, "finish");
    EXPECT_EQ(Task(other_task).status, "finish");
    if (c.stake) {
      EXPECT_EQ(db_->First<db::StakeMinerEntity>("id=?", {requested_stake})->status,
                c.want_requested_stake);
    }
    if (c.stake_in_service) {
      EXPECT_EQ(db_->First<db::StakeMinerEntity>("id=?", {earlier_stake})->status, "finish");
    }
  }
}

// A pool removal, an app start or stop and a reset the previous run had taken up stayed
// "deleting", "starting"/"stopping" or "resetting" with their task open for good (a reset's
// record was failed but its own task left open). The start-up sweep ends each as its job ends a
// failure; work not taken up yet, or taken up by this start, is left to its loop.
TEST_F(TaskEndsTest, StartUpSweepEndsRemovalsAppOperationsAndResetsCutOffByTheStop) {
  enum Kind { kRemoval, kAppOper, kReset };
  struct Case {
    const char* name;
    Kind kind;
    const char* left_state;    // the record as the previous run left it
    const char* left_task;     // its task
    bool taken_by_this_start;  // moved to "process" after this process started
    const char* want_state;
    const char* want_task;  // "status|result"
  } cases[] = {
      {"removal taken up", kRemoval, "deleting", "process", false, "delete_failed",
       "finish|failed"},
      {"removal not taken up", kRemoval, "deleting", "started", false, "deleting", "started|"},
      {"removal of this start", kRemoval, "deleting", "started", true, "deleting", "process|"},
      {"start taken up", kAppOper, "starting", "process", false, "start_failed", "finish|failed"},
      {"stop taken up", kAppOper, "stopping", "process", false, "stop_failed", "finish|failed"},
      {"start not taken up", kAppOper, "starting", "started", false, "starting", "started|"},
      {"start of this start", kAppOper, "starting", "started", true, "starting", "process|"},
      {"reset taken up", kReset, "resetting", "process", false, "failed", "finish|"},
      {"reset not taken up", kReset, "resetting", "started", false, "resetting", "started|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    int64_t record = 0, task = 0;
    // A deployment task that no record waits on any longer stays as it is.
    const int64_t deploy = AddTask("svc", "deploy", "finish");
    std::function<std::string()> state;
    switch (c.kind) {
      case kRemoval: {
        db::MinerRegisterEntity share;
        share.status = c.left_state;
        record = *db_->Create(share);
        task = AddTask("miner_pool", "delete", c.left_task, record);
        state = [&] { return db_->First<db::MinerRegisterEntity>("id=?", {record})->status; };
        break;
      }
      case kAppOper:
        record = AddApp("nextcloud", c.left_state);
        task = AddTask("nextcloud", "oper", c.left_task);
        state = [&] { return App(record).state; };
        break;
      case kReset:
        record = AddService(c.left_state);
        task = AddTask("all_storage", "reset", c.left_task);
        state = [&] { return Service(record).svc_state; };
        break;
    }
    // The app its own container starts stays as it is.
    const int64_t self_operated = AddApp("zorvi_ai_lite", "starting");
    const int64_t self_task = AddTask("zorvi_ai_lite", "oper", "process");

    clock_.Advance(10min);  // the box restarts
    const auto process_start = clock_.Now();
    clock_.Advance(2s);
    if (c.taken_by_this_start) {
      ASSERT_TRUE(db::SetTaskProcess(*db_, task));
    }
    clock_.Advance(1ms);
    Sweep(0, process_start);

    EXPECT_EQ(state(), c.want_state);
    EXPECT_EQ(Task(task).status + "|" + Task(task).result, c.want_task);
    EXPECT_EQ(Task(deploy).status, "finish");
    EXPECT_EQ(App(self_operated).state, "starting");
    EXPECT_EQ(Task(self_task).status, "process");
  }
}

// Likewise a Wi-Fi change (or access-point restore) cut off by the stop: the device goes back to
// its access point, the record says "failed" and the next change is no longer refused.
TEST_F(TaskEndsTest, StartUpSweepEndsAWifiChangeCutOffByTheStop) {
  struct Case {
    const char* name;
    const char* mode;
    const char* state;
    const char* left_task;  // obj "wifi" or "ap" by the mode
    bool taken_by_this_start;
    const char* want_mode;
    const char* want_state;
    const char* want_task;
    std::vector<std::string> want_reports;
  } cases[] = {
      {"wifi change",
       "wifi",
       "initializing",
       "process",
       false,
       "ap",
       "failed",
       "finish|failed",
       {"failed|ap"}},
      {"access point restore",
       "ap",
       "initializing",
       "process",
       false,
       "ap",
       "failed",
       "finish|failed",
       {"failed|ap"}},
      {"change not taken up yet",
       "wifi",
       "initializing",
       "started",
       false,
       "wifi",
       "initializing",
       "started|",
       {}},
      {"change taken up by this start",
       "wifi",
       "initializing",
       "started",
       true,
       "wifi",
       "initializing",
       "process|",
       {}},
      {"record not waiting", "wifi", "finish", "process", false, "wifi", "finish", "process|", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::filesystem::create_directories(scratch_->paths().Resolve("/etc/hostapd"));
    zconfig_.mutable_ap()->set_default_ip("192.168.4.1");
    zconfig_.mutable_ap()->set_default_pass("tessel-setup");
    zconfig_.mutable_ap()->set_dhcp_range("192.168.4.10,192.168.4.100,12h");
    db::CrestEntity crest;
    crest.device_id = "abcdef0123456789ab";
    crest.network_mode = c.mode;
    crest.wifi_state = c.state;
    crest.wifi_net = "wlan0";
    crest.ipaddress = "10.0.0.7";
    ASSERT_TRUE(db_->Create(crest));
    const int64_t task = AddTask(c.mode, "deploy", c.left_task);

    clock_.Advance(10min);
    const auto process_start = clock_.Now();
    clock_.Advance(2s);
    if (c.taken_by_this_start) {
      ASSERT_TRUE(db::SetTaskProcess(*db_, task));
    }
    clock_.Advance(1ms);
    Sweep(0, process_start);

    const db::CrestEntity now = *db_->First<db::CrestEntity>();
    EXPECT_EQ(now.network_mode, c.want_mode);
    EXPECT_EQ(now.wifi_state, c.want_state);
    EXPECT_EQ(Task(task).status + "|" + Task(task).result, c.want_task);
    EXPECT_EQ(reports_, c.want_reports);
    const bool reopened = runner_->CountOf({"sudo", "systemctl", "restart", "hostapd"}) > 0;
    EXPECT_EQ(reopened, !c.want_reports.empty());
    if (reopened) {
      EXPECT_EQ(now.ipaddress, "192.168.4.1");
    }
  }
}

TEST_F(TaskEndsTest, PeriodicSweepEndsJoinsAndWifiChangesInProcessPastTheWindow) {
  db::MinerRegisterEntity share;
  share.status = "initializing";
  const int64_t share_id = *db_->Create(share);
  const int64_t join = AddTask("miner_pool", "deploy", "process", share_id);
  db::CrestEntity crest;
  crest.network_mode = "wifi";
  crest.wifi_state = "initializing";
  ASSERT_TRUE(db_->Create(crest));
  const int64_t change = AddTask("wifi", "deploy", "process");

  clock_.Advance(29min);
  Sweep(30);
  EXPECT_EQ(db_->First<db::MinerRegisterEntity>("id=?", {share_id})->status, "initializing");
  EXPECT_EQ(Task(join).status, "process");
  EXPECT_EQ(db_->First<db::CrestEntity>()->wifi_state, "initializing");
  EXPECT_EQ(Task(change).status, "process");

  clock_.Advance(2min);
  Sweep(30);
  EXPECT_EQ(db_->First<db::MinerRegisterEntity>("id=?", {share_id})->status, "failed");
  EXPECT_EQ(Task(join).result, "failed");
  EXPECT_EQ(db_->First<db::CrestEntity>()->wifi_state, "failed");
  EXPECT_EQ(Task(change).result, "failed");
}

TEST_F(TaskEndsTest, AppTaskFailureEndsTaskAndApp) {
  struct Case {
    const char* began;
    const char* want;
  } cases[] = {
      {"uninstalling", "uninstall_failed"},
      {"initializing", "failed"},
      {"upgrading", "failed"},
  };
  for (const auto& c : cases) {
    Reset();
    const int64_t app = AddApp("photos", c.began);
    const int64_t other = AddApp("music", c.began);
    const int64_t task = AddTask("photos", "deploy", "process");
    apps::UpdateEntities(*db_, task, "photos", c.began);
    EXPECT_EQ(App(app).state, c.want) << c.began;
    EXPECT_EQ(App(other).state, c.began);
    EXPECT_EQ(Task(task).status, "finish");
    EXPECT_EQ(Task(task).result, "failed");
  }
}

TEST_F(TaskEndsTest, PackageTypeIsThatOfTheFirstServiceRow) {
  EXPECT_EQ(appliance::GetPackageType(*db_), "");
  db::ServiceEntity first;
  first.deploy_type = "thin";
  ASSERT_TRUE(db_->Create(first).has_value());
  db::ServiceEntity second;
  second.deploy_type = "normal";
  ASSERT_TRUE(db_->Create(second).has_value());
  EXPECT_EQ(appliance::GetPackageType(*db_), "thin");
}

}  // namespace
}  // namespace keelbox::storage
