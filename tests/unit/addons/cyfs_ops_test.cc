// The CYFS OOD client against a loopback fake of its control interface, the CYFS deployment
// job, and the removal and re-initialisation of the optional services.
#include "addons/cyfs_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "addons/ood_client.h"
#include "core/http_client.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "fakes/fake_runner.h"
#include "fakes/http_fake_server.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::addons {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A well-formed `/check` answer. The tests look for its values again in the parsed info, and
// `check_status` holds a nested object that has to come back as the same JSON.
constexpr std::string_view kCheckBody =
    R"({"activation":true,"check_status":{"x":1},"device_info":{"mac_address":"aa","total_memory":8,)"
    R"("private_ip_address":["10.0.0.2"]},"access_info":{"addrs":["a"],"access_token":"t"},)"
    R"("bind_info":{"owner_id":"o1","index":2,"device_id":"5aSixgLy"}})";

// Joins the real OodClient and a real curl client to a loopback server, with a scratch database
// and a fake command runner. A test changes `check_reply_` or `activate_reply_` to steer the next
// answer.
class CyfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    // An ofstream does not create directories, so the token file's parent must exist before the
    // write below.
    fs::create_directories(Under("/cyfs/data/ood-control"));
    std::ofstream(Under(std::string(kOodTokenPath))) << "tok en/1";
  }

  fs::path Under(const std::string& p) const { return scratch_->paths().Resolve(p); }
  core::Platform Platform() {
    return core::Platform{scratch_->paths(), clock_, runner_, net_, curl_, env_};
  }
  appliance::BoxContext Box() { return appliance::BoxContext{Platform(), zconfig_}; }
  // Built on first use and then kept, so that calls in one test share the client's state. Creation
  // takes no lock: a test that calls this from several threads must let the first call get through
  // before the next one starts.
  OodClient& Ood() {
    if (!ood_) {
      ood_ = std::make_unique<OodClient>(curl_, clock_, scratch_->paths(),
                                         std::to_string(server_.port()));
    }
    return *ood_;
  }

  // Stands still, which is why the tests can expect exactly 1700000000 in the `timestamp` header.
  core::ManualClock clock_{core::Clock::SystemTime{std::chrono::seconds(1700000000)}};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  core::FixedNetInterfaces net_{{}};
  core::CurlHttpClient curl_;
  core::EnvSettings env_;
  proto::ZConfig zconfig_;
  std::mutex mpd_lock_;
  std::mutex mu_;
  fakes::HttpFakeServer::Reply check_reply_{200, std::string(kCheckBody)};
  fakes::HttpFakeServer::Reply activate_reply_{200, "{}"};
  std::promise<void> release_;
  // Not valid by default, so the handler answers at once; a test that assigns it holds every
  // request until `release_` is set.
  std::shared_future<void> released_;
  // Declared after the replies, the mutex and the gate because its handler uses them: members are
  // destroyed in reverse order, so the server goes first.
  fakes::HttpFakeServer server_{[this](const fakes::HttpFakeServer::Request& r) {
    // Waits before taking `mu_`, so a held request does not keep the mutex locked.
    if (released_.valid()) released_.wait();
    std::lock_guard lock(mu_);
    return r.Path() == "/check" ? check_reply_ : activate_reply_;
  }};
  std::unique_ptr<OodClient> ood_;
};

TEST_F(CyfsTest, CheckCallAndAnswers) {
  auto info = Ood().CheckCyfs("", "tok en/1");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->activation);
  EXPECT_EQ(info->bind_info.device_id, "5aSixgLy");
  EXPECT_EQ(info->bind_info.index, 2);
  EXPECT_EQ(info->device_info.private_ip_address, std::vector<std::string>{"10.0.0.2"});
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // The space and the slash of the token must be percent-encoded, or the query would not carry it
  // intact.
  EXPECT_EQ(req.target, "/check?access_token=tok%20en%2F1");
  EXPECT_EQ(req.Header("timestamp"), "1700000000");
  // The token stays out of the logged form, not out of the answer.
  EXPECT_EQ(CyfsCheckInfoJson(*info, false).find("\"t\""), std::string::npos);
  EXPECT_NE(CyfsCheckInfoJson(*info, true).find(R"("access_token":"t")"), std::string::npos);
  EXPECT_NE(CyfsCheckInfoJson(*info, true).find(R"("check_status":{"x":1})"), std::string::npos);

  check_reply_ = {500, "busy"};
  EXPECT_EQ(Ood().CheckCyfs("", "a").error().message,
            "cyfs client: failed to status_code 500, err: busy");
  // Status 200 is not enough: `activation` is a string here instead of a boolean, and the check
  // must fail. The reply stays in place for the call that names the host.
  check_reply_ = {200, R"({"activation":"yes"})"};
  EXPECT_FALSE(Ood().CheckCyfs("", "a"));
  EXPECT_FALSE(Ood().CheckCyfs("127.0.0.1", "a"));
}

TEST_F(CyfsTest, ConcurrentChecksWithOneTokenShareOneRequest) {
  // The gate must be in place before the first request, as the handler looks at it on arrival.
  release_ = {};
  released_ = release_.get_future().share();
  auto first = std::async(std::launch::async, [&] { return Ood().CheckCyfs("", "tok"); });
  while (server_.request_count() == 0) std::this_thread::yield();
  // Started only once the first request is held at the server. The loop after it waits until this
  // call is queued on the same token; releasing earlier could let the first check finish and the
  // second send a request of its own.
  auto second = std::async(std::launch::async, [&] { return Ood().CheckCyfs("", "tok"); });
  while (Ood().ChecksWaitingForTest("tok") == 0) std::this_thread::yield();
  release_.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(CyfsTest, ActivateCall) {
  ASSERT_TRUE(Ood().ActivateVood("", "tok", {"owner-1", "desc", "s3c", 4}));
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/activate?access_token=tok");
  EXPECT_EQ(req.body, R"({"owner":"owner-1","desc":"desc","sec":"s3c","index":4})");
  EXPECT_EQ(req.Header("timestamp"), "1700000000");
  activate_reply_ = {403, "no"};
  EXPECT_EQ(Ood().ActivateVood("", "tok", {}).error().message,
            "failed to post ,status_code 403, err: no");
}

// Runs the deployment job once per case and compares the service row, the task row and the restart
// of "cbs". A failed job still ends its task as "finish", with the result "failed", and leaves
// `cyfs_state` at its starting "initializing".
TEST_F(CyfsTest, DeployJob) {
  const struct {
    const char* name;
    bool bind;
    int activate_status;
    bool token;
    std::string want_state, want_result, want_device_id;
    bool restarts_cbs;
  } cases[] = {
      {"activated", true, 200, true, "finish", "success", "5aSixgLy", true},
      {"no bind record", false, 200, true, "finish", "success", "", false},
      {"activation refused", true, 500, true, "initializing", "failed", "", false},
      {"no access token", true, 200, false, "initializing", "failed", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("DELETE FROM service").value();
    // Drops the calls of the previous case, so that the restart count below covers this one alone.
    runner_.TakeCalls();
    // Written afresh or removed in each case, since the file outlives the loop's iterations.
    if (c.token) {
      std::ofstream(Under(std::string(kOodTokenPath))) << "tok";
    } else {
      fs::remove(Under(std::string(kOodTokenPath)));
    }
    activate_reply_ = {c.activate_status, "{}"};
    db::ServiceEntity row;
    row.device_type = "tessel_crest";
    row.cyfs_state = "initializing";
    row.cbs_state = "finish";
    const int64_t row_id = db_->Create(row).value();
    const int64_t task = db::CreateTask(*db_, db::kTaskObjCyfs, db::kTaskTypeDeploy).value();
    if (c.bind) {
      // The record carries the id of its task. Rows of earlier cases stay in the table, so "no
      // bind record" means none for this task, although the one from "activated" is still there.
      db::BindEntity b{"owner", "desc", "sec", 1, task};
      ASSERT_TRUE(db_->Create(b));
    }

    DeployCyfs({daemon_conf::ConfFiles{Box(), *db_, mpd_lock_, nullptr}, Ood()});

    const auto got = db_->First<db::ServiceEntity>("id=?", {row_id}).value();
    EXPECT_EQ(got.cyfs_state, c.want_state);
    EXPECT_EQ(got.device_id_real, c.want_device_id);
    const auto t = db_->First<db::TaskEntity>("id=?", {task}).value();
    EXPECT_EQ(t.status, "finish");
    EXPECT_EQ(t.result, c.want_result);
    // "cbs" restarts only when a device was really activated; the case without a bind record also
    // succeeds, but restarts nothing.
    EXPECT_EQ(runner_.CountOf({"systemctl", "restart", "cbs"}), c.restarts_cbs ? 1u : 0u);
    // A second run finds the task done and changes nothing.
    DeployCyfs({daemon_conf::ConfFiles{Box(), *db_, mpd_lock_, nullptr}, Ood()});
    EXPECT_EQ(db_->First<db::TaskEntity>("id=?", {task}).value().result, c.want_result);
  }
}

TEST_F(CyfsTest, UninstallAndInit) {
  // Nothing installed: no command at all, not even the restart of "ood".
  UninstallIpfs(Box());
  UninstallCbs(Box());
  UninstallCyfs(Box());
  InitCyfs(Box());
  EXPECT_TRUE(runner_.calls().empty());

  // With these files in place the same calls have something to act on, so from here on commands
  // are expected.
  for (const char* f : {"/tmp/ipfs/script/ipfs/uninstall_ipfs.sh",
                        "/tmp/cbs/script/cbs/uninstall_cbs.sh", "/usr/sbin/CYFSOOD"}) {
    fs::create_directories(Under(f).parent_path());
    std::ofstream(Under(f)) << "#!/bin/sh\n";
  }
  const std::string root = scratch_->root();
  const std::string log = core::ShellQuote(Under("/var/log/cyfsood").string());
  UninstallIpfs(Box());
  UninstallCbs(Box());
  UninstallCyfs(Box());
  // The installer's log shows the token on the third look.
  int looks = 0;
  // Tells the commands apart by their last argument: a look at the log starts with "cat " and
  // exits with 1, 1 and then 0, as grep does when it finds nothing and then a match. All other
  // commands succeed.
  runner_.Answer([&](const core::Command& c) -> Result<core::CommandResult> {
    if (c.argv.back().starts_with("cat ")) return fakes::Exited(++looks < 3 ? 1 : 0);
    return fakes::Exited(0);
  });
  InitCyfs(Box());
  const auto calls = runner_.argvs();
  // Three uninstalls, the installer's start, three looks at the log and one restart make eight.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0],
            (Argv{"/bin/bash", "-c",
                  "bash " + core::ShellQuote(
                                Under("/tmp/ipfs/script/ipfs/uninstall_ipfs.sh").string())}));
  // Element 2 is the script text after `/bin/bash -c`; the whole argv is compared only for the
  // first call.
  EXPECT_EQ(calls[1][2],
            "bash " + core::ShellQuote(Under("/tmp/cbs/script/cbs/uninstall_cbs.sh").string()));
  // The brace list stands outside the quoted path, because the shell would not expand it inside
  // quotes.
  EXPECT_EQ(calls[2][2],
            "rm -rf " + log +
                " && systemctl stop ood && killall -9 ood-daemon;kill -9 `ps -ef |grep "
                "cyfs/services |grep -v 'grep' |awk '{print $2}'`;killall -9 ood-installer; echo "
                "&& rm -rf " +
                core::ShellQuote(Under("/cyfs").string()) +
                "/{data,etc,log,ood-installer,run,services,tmp};");
  // The trailing `&` puts the installer in the background, so its exit status says nothing about
  // the outcome and the log has to be polled.
  EXPECT_EQ(calls[3][2], "nohup echo 'yes' | CYFSOOD >" + log + " 2>&1 &");
  for (int i = 4; i < 7; ++i) EXPECT_EQ(calls[i][2], "cat " + log + " |grep -w access_token");
  // The restart comes last, after the look that found the token.
  EXPECT_EQ(calls[7], (Argv{"systemctl", "restart", "ood"}));
}

}  // namespace
}  // namespace keelbox::addons
