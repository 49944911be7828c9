/*
 * Checks what happens to the service row when the device starts: the version from /opt/.version is
 * stored, and a first deployment may be requested as a started task. The device type, the marker
 * file and the state of an existing row decide on that request. Each test prepares files and rows,
 * calls Run() and reads both tables back; table tests call SetUp() again in each round to begin
 * with a new database and root.
 */
#include "storage/init_sev.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "fakes/fake_runner.h"
#include "storage/current_version.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

namespace fs = std::filesystem;

class InitSevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    // The blanks and the newline check the trimming: the stored version must be "v2.4.1".
    WriteFile("/opt/.version", "  v2.4.1\n");
  }
  void WriteFile(const std::string& path, const std::string& text) {
    fs::path p = scratch_->paths().Resolve(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Must run before Run(), which dereferences zconfig_.
  void Config(const std::string& device_type) {
    auto z = core::ParseCfgConfigText("{\"deploy\": {\"deviceType\": \"" + device_type + "\"}}");
    ASSERT_TRUE(z.has_value());
    zconfig_ = std::move(*z);
  }
  void Run() {
    // The callback only counts its calls, which shows in which states InitSev asks for the
    // daemon's version.
    InitSev({{scratch_->paths(), clock_, runner_, net_, http_, env_},
             *db_,
             *zconfig_,
             [this]() -> Status {
               ++mpd_version_calls_;
               return {};
             }});
  }
  std::vector<db::ServiceEntity> Services() { return *db_->Find<db::ServiceEntity>(); }
  std::vector<db::TaskEntity> Tasks() { return *db_->Find<db::TaskEntity>(); }

  core::ManualClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  std::unique_ptr<proto::ZConfig> zconfig_;
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  int mpd_version_calls_ = 0;
};

// With no service row and the type "diy", one row is created and marked at once. The row holds
// "tessel_crest", not the configured text.
TEST_F(InitSevTest, FreshSelfBuiltDeviceRequestsTheFirstDeploymentInOneServiceRow) {
  Config("diy");
  Run();
  auto services = Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].svc_state, "initializing");
  EXPECT_EQ(services[0].device_type, "tessel_crest");
  EXPECT_EQ(services[0].version, "v2.4.1");
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_obj, "svc");
  EXPECT_EQ(tasks[0].task_type, "deploy");
  EXPECT_EQ(tasks[0].status, "started");
  EXPECT_EQ(tasks[0].result, "");
  EXPECT_EQ(mpd_version_calls_, 0);
}

TEST_F(InitSevTest, ModelsAndTheMarkerFileNeverDeployAutomatically) {
  struct Case {
    const char* device_type;
    bool marker;
  } cases[] = {{"crest", false}, {"crestio", false}, {"diy", true}};
  for (const auto& c : cases) {
    // Replaces the root and the database, so the marker file has to be written after this call.
    // Without it the row of the previous case would remain.
    SetUp();
    Config(c.device_type);
    if (c.marker) WriteFile(kDeployMarkerFile, "");
    Run();
    EXPECT_TRUE(Tasks().empty()) << c.device_type;
    auto services = Services();
    ASSERT_EQ(services.size(), 1u);
    // The row is still created with its version, but its empty state shows that nothing was
    // requested.
    EXPECT_EQ(services[0].svc_state, "");
    EXPECT_EQ(services[0].version, "v2.4.1");
  }
}

TEST_F(InitSevTest, ExistingRowDecidesOnTheRequest) {
  // An empty state and "pending_init" lead to a request, and "finish" only to the version
  // callback. A running or failed deployment is left alone, although the stored version is renewed
  // from "v1" in each case.
  struct Case {
    const char* state;
    const char* want_state;
    size_t want_tasks;
    int want_mpd_calls;
  } cases[] = {
      {"", "initializing", 1, 0},
      {"pending_init", "initializing", 1, 0},
      {"finish", "finish", 0, 1},
      {"initializing", "initializing", 0, 0},
      {"failed", "failed", 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    Config("diy");
    // SetUp() does not reset this counter, so the call made in the "finish" case would otherwise
    // show up in the later ones.
    mpd_version_calls_ = 0;
    db::ServiceEntity row;
    row.svc_state = c.state;
    row.version = "v1";
    ASSERT_TRUE(db_->Create(row).has_value());
    Run();
    auto services = Services();
    ASSERT_EQ(services.size(), 1u) << c.state;
    EXPECT_EQ(services[0].svc_state, c.want_state) << c.state;
    EXPECT_EQ(services[0].version, "v2.4.1") << c.state;
    EXPECT_EQ(Tasks().size(), c.want_tasks) << c.state;
    EXPECT_EQ(mpd_version_calls_, c.want_mpd_calls) << c.state;
  }
}

// An unreadable file yields an empty version, which must not overwrite the "v1" in the row.
TEST_F(InitSevTest, UnreadableVersionLeavesTheStoredOne) {
  Config("crest");
  fs::remove(scratch_->paths().Resolve("/opt/.version"));
  EXPECT_EQ(GetCurrentVersion(scratch_->paths()), "");
  db::ServiceEntity row;
  row.version = "v1";
  ASSERT_TRUE(db_->Create(row).has_value());
  Run();
  EXPECT_EQ(Services()[0].version, "v1");
}

// Calls the request step directly, so no configuration is needed. In these three states it returns
// 0, adds no task and leaves the state unchanged.
TEST_F(InitSevTest, RequestStopsWhileAnotherOperationRuns) {
  for (const char* state : {"initializing", "upgrading", "resetting"}) {
    SetUp();
    db::ServiceEntity row;
    row.svc_state = state;
    ASSERT_TRUE(db_->Create(row).has_value());
    EXPECT_EQ(InitSevTask(*db_), 0);
    EXPECT_TRUE(Tasks().empty()) << state;
    EXPECT_EQ(Services()[0].svc_state, state);
  }
}

}  // namespace
}  // namespace keelbox::storage
