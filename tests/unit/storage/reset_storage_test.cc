// The reset job on a SQLite database and an appliance root in a temp dir, with scripted
// commands and a manual clock.
#include "storage/reset_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

namespace fs = std::filesystem;
using fakes::Exited;

// Seeds a database that is halfway through a reset, runs the job on it and records the outside
// effects in `calls_` in the order they happen, so tests can check sequence as well as final
// state.
class ResetStorageTest : public ::testing::Test {
 public:  // the case table sets faults through the fixture
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    zconfig_.mutable_deploy()->set_dir("/opt/zorvi");
    // The order id is read from this path. Only the success test writes the file, and its trailing
    // newline does not reach the stored or synced value.
    zconfig_.mutable_pathconfig()->set_devicetype("/etc/keelbox/order_id");
    Write("/opt/keelbox_install/reset.sh", "exit 0\n");
    // The optional services are installed: their removal runs their scripts and the OOD's.
    Write("/tmp/ipfs/script/ipfs/uninstall_ipfs.sh", "exit 0\n");
    Write("/tmp/cbs/script/cbs/uninstall_cbs.sh", "exit 0\n");
    Write("/usr/sbin/CYFSOOD", "");
    fs::create_directories(scratch_->paths().Resolve("/opt/zorvi"));
    // Only three-element commands are inspected, by their last element; others match nothing and
    // exit 0. The exit code can be made to fail for `reset.sh` alone, so a fault there is not
    // mixed with the optional services' scripts.
    runner_.Answer([this](const core::Command& c) {
      const std::string text = c.argv.size() == 3 ? c.argv[2] : "";
      auto has = [&text](const char* part) { return text.find(part) != std::string::npos; };
      if (has("uninstall_ipfs.sh")) calls_.push_back("ipfs");
      if (has("uninstall_cbs.sh")) calls_.push_back("cbs");
      if (has("systemctl stop ood")) calls_.push_back("cyfs");
      if (has("| CYFSOOD >")) calls_.push_back("init cyfs");
      return Exited(has("reset.sh") ? reset_exit_ : 0);
    });

    db::CrestEntity device;
    device.device_id = "dev-1";
    Insert(device);
    db::ServiceEntity row;
    row.svc_state = "resetting";
    row.ipfs_state = "resetting";
    // Unlike the other two services this one is not "resetting", and the success test expects no
    // "cbs" call even though its script exists.
    row.cbs_state = "failed";
    row.cyfs_state = "resetting";
    row.ipfs_service_state = "start";
    row.cyfs_service_state = "start";
    // This and the token start non-empty so that the success test can see them cleared.
    row.device_id_real = "real-id";
    row.cbs_token = "cbs-token";
    // With this set, the stack's script is expected to be called with `-r`.
    row.retain_data = true;
    Insert(row);
    // Only the first miner is both finished and not yet deleted, so a successful reset turns the
    // flags from {0, 0, 1} into {1, 0, 1} and contacts the pool once.
    for (auto [status, deleted] :
         {std::pair{"finish", 0}, std::pair{"initializing", 0}, std::pair{"finish", 1}}) {
      db::MinerRegisterEntity miner;
      miner.status = status;
      miner.is_delete = deleted;
      miner.miner_pool_addr = std::string("pool-") + status;
      miner.miner_pool_name = "pool";
      Insert(miner);
    }
    // One app in each kind of state: the finished one goes back to "pending_init", the failed one
    // keeps its state, and both are synced.
    for (auto [name, state] : {std::pair{"zorvi_ai_lite", "finish"}, std::pair{"smbt", "failed"}}) {
      db::AppEntity app;
      app.name = name;
      app.state = state;
      app.version = "1.0";
      Insert(app);
    }
    db::TaskEntity task;
    task.task_obj = "all_storage";
    task.task_type = "reset";
    // The job acts on a task in this state; one in "process" is left untouched.
    task.status = "started";
    task_id_ = Insert(task);
  }

  template <class E>
  int64_t Insert(E row) {
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  void Write(const std::string& path, const std::string& text) {
    // Maps an appliance path into the temp root, so nothing is written to the real `/etc` or
    // `/usr`.
    const fs::path p = scratch_->paths().Resolve(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  void Run() {
    LifecycleHooks hooks;
    hooks.delete_miner = [this](std::string_view addr, std::string_view device_id,
                                std::string_view name) -> Status {
      // Recorded before the fault is applied, so a refused removal still counts as a pool call.
      calls_.push_back("delete " + std::string(addr) + " " + std::string(device_id) + " " +
                       std::string(name));
      if (miner_fails_) return Fail(ErrorKind::kUnavailable, "pool unreachable");
      return {};
    };
    hooks.sync_app_soft_data = [this](std::string_view name, std::string_view version,
                                      std::string_view state, std::string_view order_id) {
      calls_.push_back("sync " + std::string(name) + " " + std::string(version) + " " +
                       std::string(state) + " " + std::string(order_id));
    };
    const ResetDeps deps{{{scratch_->paths(), clock_, runner_, net_, http_, env_}, zconfig_},
                         *db_,
                         std::move(hooks)};
    ResetStorage(deps).Run();
  }

  db::ServiceEntity ServiceRow() { return db_->First<db::ServiceEntity>().value(); }
  db::TaskEntity TaskRow() { return db_->First<db::TaskEntity>("id=?", {task_id_}).value(); }
  // Returns the flags in row order, deleted rows included, so positions match the order in which
  // `SetUp` inserts the miners.
  std::vector<int64_t> Deleted() {
    std::vector<int64_t> out;
    const auto rows = db_->Find<db::MinerRegisterEntity>().value();
    for (const auto& m : rows) out.push_back(m.is_delete);
    return out;
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  // Built from `clock_`, which therefore has to be declared above it.
  fakes::LogCapture log_{clock_};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  proto::ZConfig zconfig_;
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  int64_t task_id_ = 0;
  int reset_exit_ = 0;
  bool miner_fails_ = false;
  std::vector<std::string> calls_;
};

TEST_F(ResetStorageTest, SuccessPutsEveryPartBackToPendingInit) {
  Write("/etc/keelbox/order_id", "ORD-9\n");
  const auto start = clock_.Now();
  Run();

  EXPECT_EQ(calls_,
            (std::vector<std::string>{"ipfs", "cyfs", "init cyfs", "delete pool-finish dev-1 pool",
                                      "sync zorvi_ai_lite 1.0 pending_init ORD-9",
                                      "sync smbt 1.0 failed ORD-9"}));
  // The wait after the CYFS removal, and the pause of the OOD's restart in its set-up.
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(4));
  // Without this flag the loop would pass even if the script had never been run.
  bool reset_ran = false;
  for (const auto& argv : runner_.argvs()) {
    if (argv.size() == 3 && argv[2].find("reset.sh") != std::string::npos) {
      reset_ran = true;
      EXPECT_TRUE(argv[2].ends_with("reset.sh -r")) << argv[2];
    }
  }
  EXPECT_TRUE(reset_ran);

  const auto row = ServiceRow();
  EXPECT_EQ(row.svc_state, "pending_init");
  EXPECT_EQ(row.cbs_state, "pending_init");
  EXPECT_EQ(row.ipfs_state, "pending_init");
  EXPECT_EQ(row.cyfs_state, "pending_init");
  EXPECT_EQ(row.ipfs_service_state, "stop");
  EXPECT_EQ(row.cyfs_service_state, "stop");
  EXPECT_EQ(row.device_id_real, "");
  EXPECT_EQ(row.cbs_token, "");
  EXPECT_EQ(TaskRow().status, "finish");
  EXPECT_EQ(TaskRow().result, "success");
  EXPECT_EQ(Deleted(), (std::vector<int64_t>{1, 0, 1}));
  // The order id is also saved on the device row, not just passed to the sync hook.
  EXPECT_EQ(db_->First<db::CrestEntity>().value().order_id, "ORD-9");
  EXPECT_TRUE(log_.Has("INFO", "get task id is " + std::to_string(task_id_)));
  EXPECT_TRUE(log_.Has("INFO", "Start to reset svc..."));
  EXPECT_TRUE(log_.Has("INFO", "unbind tessel delete miner successful"));
}

TEST_F(ResetStorageTest, AFailedStackUninstallOrPoolRemovalFailsTheReset) {
  struct Case {
    const char* name;
    std::function<void(ResetStorageTest&)> fault;
    // How far the job gets: a failed stack uninstall stops it before the pool is contacted (0),
    // while a refusing pool has been asked once (1).
    size_t pool_calls;
  } cases[] = {
      {"stack uninstall fails", [](ResetStorageTest& t) { t.reset_exit_ = 1; }, 0},
      {"pool removal fails", [](ResetStorageTest& t) { t.miner_fails_ = true; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the previous database before `SetUp` replaces the scratch directory beneath it. The
    // framework has already run `SetUp` once, so even the first case starts on a second, fresh
    // database.
    db_.reset();
    ASSERT_NO_FATAL_FAILURE(SetUp());  // a fresh database
    // `SetUp` does not touch these members. A `reset_exit_` of 1 left over from the first case
    // would stop the second at the stack uninstall, giving 0 pool calls instead of 1. They must be
    // cleared before the fault is set.
    reset_exit_ = 0;
    miner_fails_ = false;
    calls_.clear();
    c.fault(*this);
    Run();

    const auto row = ServiceRow();
    EXPECT_EQ(row.svc_state, "reset_failed");
    EXPECT_EQ(row.cbs_state, "failed");  // only the stack's state is written
    EXPECT_EQ(row.cbs_token, "cbs-token");
    // The task's status only says that the job ended; the outcome is in `result`.
    EXPECT_EQ(TaskRow().status, "finish");
    EXPECT_EQ(TaskRow().result, "failed");
    // A miner is not marked deleted when its pool refuses, so the first flag stays 0.
    EXPECT_EQ(Deleted(), (std::vector<int64_t>{0, 0, 1}));
    size_t pool_calls = 0;
    for (const auto& call : calls_) {
      // App data must not be synced after a failure, since the apps have not been put back.
      EXPECT_FALSE(call.starts_with("sync")) << call;
      pool_calls += call.starts_with("delete") ? 1 : 0;
    }
    EXPECT_EQ(pool_calls, c.pool_calls);
  }
}

TEST_F(ResetStorageTest, ATaskNotStartedIsLeftAlone) {
  // Moves the seeded task out of "started" before the job looks at it, so no command or hook may
  // run and the service row must keep "resetting".
  db_->UpdateColumns<db::TaskEntity>({{"status", "process"}}, "id=?", {task_id_}).value();
  Run();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ServiceRow().svc_state, "resetting");
  EXPECT_EQ(TaskRow().status, "process");
}

}  // namespace
}  // namespace keelbox::storage
