// The start-up sequence of the daemon, run in-process on fake platform parts: a temp-dir root
// with the device and server configuration and a SQLite database, a manual clock, scripted
// commands and a fixed list of network interfaces.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/log.h"
#include "core/platform.h"
#include "fakes/fake_runner.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using fakes::Exited;
using fakes::FakeRunner;
using fakes::Unscripted;

constexpr const char* kMac = "3c:6a:2c:10:4a:01";
constexpr const char* kProductNameCommand =
    "dmidecode --type system | awk -F': ' '/Product Name/ { print $2 }'";
// What "ps" shows while an installer left behind by the previous run still works.
constexpr const char* kProcessList =
    "    1     1 /sbin/init\n"
    "  200   200 bash keelbox_install_vault.sh a b true\n";
// The loops of the loop table (broker disabled: no owner announcements).
constexpr size_t kLoops = 11;

core::NetInterface Iface(const char* name, std::string mac, core::InterfaceAddr addr,
                         bool loopback = false) {
  core::NetInterface n;
  n.name = name;
  n.up = true;
  n.running = true;
  n.loopback = loopback;
  n.mac = std::move(mac);
  n.addrs = {std::move(addr)};
  return n;
}

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.Answer([](const core::Command& c) -> Result<core::CommandResult> {
      const Argv& a = c.argv;
      if (a == Argv{"lsblk", "-o", "NAME,SERIAL"}) return Exited(0, "NAME SERIAL\nsda WD-1\n");
      if (a == Argv{"uname", "-a"}) return Exited(0, "Linux box 6.1.0 x86_64 GNU/Linux\n");
      if (a == Argv{"bash", "-c", "dmidecode -s system-uuid"}) return Exited(0, "uuid-1\n");
      if (a[0] == "ps") return Exited(0, kProcessList);
      return Exited(0, "");
    });
    env_.local_token_key = std::string(64, 'l');
    env_.user_token_key = std::string(64, 'u');
  }

  void TearDown() override {
    app_.reset();
    log::Install(nullptr);  // the daemon's logger writes into the root and reads clock_
  }

  void Write(const std::string& path, const std::string& text) {
    const fs::path p = scratch_->paths().Resolve(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The appliance: device configuration, server configuration (port 0: any free port) and the
  // installed version.
  void LayOut(const std::string& device_type) {
    Write(kDeviceConfigPath, R"({
      "dbConfig": {"db": ")" + scratch_->SqlitePrefix() +
                                 R"(", "config": "/opt/keelbox/app/config"},
      "pathConfig": {"deviceType": "/opt/keelbox/device_type"},
      "deploy": {"deviceType": ")" +
                                 device_type + R"(", "systemLog": "/var/log/keelbox",
                 "typ20": "20", "typ30": "30", "redis": false},
      "log": {"keelbox": "/var/log/keelbox", "iot": "/var/log/iot"},
      "broker": {"enable": false}
    })");
    Write("/opt/keelbox/app/config/application.local.yml",
          "port: 0\nsalt: pepper\ndatasource:\n  driverName: sqlite3\n  database: keelbox.db\n");
    Write("/opt/.version", "v1.2.3\n");
  }

  // Phase A and B as main runs them; the standard output of phase A is kept.
  void Start() {
    app_ = std::make_unique<App>(platform_);
    ::testing::internal::CaptureStdout();
    const int init = InitModules(*app_);
    const int started = init == 0 ? StartUp(*app_) : -1;
    stdout_ = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(init, 0) << stdout_;
    ASSERT_EQ(started, 0) << stdout_;
  }

  // The messages of the daemon's log file, in order.
  std::vector<std::string> LogMessages() const {
    log::Flush();  // lines reach the file through the writer thread
    std::ifstream in(scratch_->paths().Resolve("/var/log/keelbox/keelbox.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      size_t at = 0;
      for (int tabs = 0; tabs < 3 && at != std::string::npos; ++tabs) {
        at = line.find('\t', at);
        if (at != std::string::npos) ++at;
      }
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  // Whether `want` occur in the log in this order (other lines between them).
  ::testing::AssertionResult LoggedInOrder(const std::vector<std::string>& want) const {
    const auto lines = LogMessages();
    size_t next = 0;
    for (const auto& line : lines) {
      if (next < want.size() && line == want[next]) ++next;
    }
    if (next == want.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing or out of order: \"" << want[next] << "\"";
  }
  size_t CountLogged(const std::string& msg) const {
    size_t n = 0;
    for (const auto& line : LogMessages()) n += line == msg ? 1 : 0;
    return n;
  }

  template <class E>
  std::vector<E> All() {
    auto rows = app_->db->Find<E>();
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<E>{};
  }

  // The single service row, with the installed version, and its single deployment task.
  void ExpectStorageRecords(const char* svc_state, const char* task_status) {
    const auto services = All<db::ServiceEntity>();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].svc_state, svc_state);
    EXPECT_EQ(services[0].version, "v1.2.3");
    const auto tasks = All<db::TaskEntity>();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].task_obj, "svc");
    EXPECT_EQ(tasks[0].task_type, "deploy");
    EXPECT_EQ(tasks[0].status, task_status);
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch_ = db::testing::Scratch::Make(db::Engine::kSqlite);
  FakeRunner runner_{Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{
      {Iface("lo", "", {"127.0.0.1", 8, "255.0.0.0", false}, true),
       Iface("eth0", kMac, {"192.168.1.20", 24, "255.255.255.0", false})}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  core::Platform platform_{scratch_->paths(), clock_, runner_, net_, http_, env_};
  std::unique_ptr<App> app_;
  std::string stdout_;
};

TEST_F(StartUpTest, AFreshSelfBuiltDeviceIsBroughtUpAndServed) {
  LayOut("diy");
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(stdout_.rfind("Initializing config...\nstart database connection...\n", 0), 0u)
      << stdout_;
  EXPECT_TRUE(LoggedInOrder({
      "Start to run keelbox...",
      "All net info records deleted successfully (without soft delete)",
      "All disk info records deleted successfully (without soft delete)",
      "Start to activate storage service",
      "all storage service is deploying",
      "Start to update version",
      "Start to update task failed state",
  }));

  // Device bring-up probed the hardware, in this order, and nothing else ran.
  EXPECT_EQ(runner_.argvs(), (std::vector<Argv>{
                                 {"lsblk", "-o", "NAME,SERIAL"},
                                 {"bash", "-c", "dmidecode -s system-uuid"},
                                 {"bash", "-c", "dmidecode -s baseboard-product-name"},
                                 {"bash", "-c", "dmidecode -s system-manufacturer"},
                                 {"bash", "-c", kProductNameCommand},
                                 {"uname", "-a"},
                             }));

  const auto crest = All<db::CrestEntity>();
  ASSERT_EQ(crest.size(), 1u);
  EXPECT_EQ(crest[0].device_type, "diy");
  EXPECT_EQ(crest[0].mac_address, kMac);
  EXPECT_EQ(crest[0].ipaddress, "192.168.1.20");
  EXPECT_EQ(crest[0].os, "Linux box 6.1.0 x86_64 GNU/Linux");
  ASSERT_EQ(All<db::NetEntity>().size(), 1u);
  EXPECT_EQ(All<db::NetEntity>()[0].interface_name, "eth0");
  ASSERT_EQ(All<db::DiskEntity>().size(), 1u);
  EXPECT_EQ(All<db::DiskEntity>()[0].sn, "WD-1");
  EXPECT_EQ(All<db::StorageAccessInfoEntity>().size(), 2u);

  // The first deployment request of this start, with the installed version, survives the
  // start-up sweep that runs after it.
  ExpectStorageRecords("initializing", "started");

  // The API serves the device record from the same database.
  ASSERT_NE(app_->http->Port(), 0);
  core::CurlHttpClient client;
  auto answer = client.Do(
      {.url = "http://127.0.0.1:" + std::to_string(app_->http->Port()) + "/v1/get_crest_info",
       .timeout = 10s});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(crest[0].device_id), std::string::npos) << answer->body;
}

TEST_F(StartUpTest, TheLoopsRunOnTheAppsClock) {
  LayOut("diy");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(clock_.AwaitWaitersForTest(kLoops));
  EXPECT_EQ(CountLogged("Start to update task failed state"), 1u);
  // A deployment pass has taken the request and its installer is still at work: the
  // deployment job leaves a task in "process" alone.
  ASSERT_TRUE(app_->db->UpdateColumns<db::TaskEntity>({{"status", "process"}}, "").has_value());

  // 15 minutes on: the periodic sweep runs; the deployment request is younger than its 30
  // minutes and stays.
  clock_.Advance(15min);
  ASSERT_TRUE(clock_.AwaitWaitersForTest(kLoops));
  EXPECT_EQ(CountLogged("Start to update task failed state"), 2u);
  EXPECT_EQ(All<db::ServiceEntity>()[0].svc_state, "initializing");

  // 45 minutes on: the request has timed out; its installer is stopped and the row failed.
  clock_.Advance(30min);
  ASSERT_TRUE(clock_.AwaitWaitersForTest(kLoops));
  EXPECT_EQ(All<db::ServiceEntity>()[0].svc_state, "failed");
  EXPECT_EQ(All<db::TaskEntity>()[0].status, "finish");
  const auto argvs = runner_.argvs();  // the loops' commands interleave
  EXPECT_NE(std::find(argvs.begin(), argvs.end(), Argv{"kill", "--", "-200"}), argvs.end());
}

TEST_F(StartUpTest, ARestartFailsTheWorkThePreviousRunLeftBehind) {
  LayOut("crest");
  {
    // The previous run died while upgrading the storage stack.
    auto db = scratch_->Open(clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db::ServiceEntity row;
    row.svc_state = "upgrading";
    ASSERT_TRUE((*db)->Create(row).has_value());
    db::TaskEntity task;
    task.task_obj = "svc";
    task.task_type = "deploy";
    task.status = "process";
    ASSERT_TRUE((*db)->Create(task).has_value());
  }
  clock_.Advance(10min);
  ASSERT_NO_FATAL_FAILURE(Start());

  // No new deployment request on a model; the sweep stops the installer after the bring-up.
  EXPECT_EQ(CountLogged("Start to activate storage service"), 0u);
  const auto argvs = runner_.argvs();
  ASSERT_GE(argvs.size(), 3u);
  EXPECT_EQ(argvs.front(), (Argv{"lsblk", "-o", "NAME,SERIAL"}));
  EXPECT_EQ(argvs[argvs.size() - 2][0], "ps");
  EXPECT_EQ(argvs.back(), (Argv{"kill", "--", "-200"}));

  ExpectStorageRecords("upgrade_failed", "finish");
  EXPECT_EQ(All<db::CrestEntity>()[0].device_id, kMac);  // a "crest" is known by its MAC
}

}  // namespace
}  // namespace keelbox::app
