// The deployment job on a SQLite database and an appliance root in a temp dir, with scripted
// commands and a manual clock.
#include "storage/deploy_svc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/version_rule.h"
#include "apps/app_conf.h"
#include "apps/app_secrets.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

namespace fs = std::filesystem;
using fakes::Exited;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr const char* kMpdConf = "/data/mpd/config/config.json";
constexpr const char* kPinToml = "/data/pin_service/config/config.toml";
constexpr const char* kInstallerScript = "keelbox_install_vault.sh";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test seeds rows and files, calls Run() once per pass and then inspects the database, the
// files, the recorded commands and the recorded callbacks. The seeded state describes a vault
// device in test mode, so a test needs to add only its service, task and bucket rows.
class DeploySvcTest : public ::testing::Test {
 public:  // the case tables set faults through the fixture
  void SetUp() override {
    // Has to come first: the lines below dereference scratch_ and db_. The macro leaves SetUp when
    // opening the database fails fatally.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    auto& deploy = *zconfig_.mutable_deploy();
    deploy.set_device_type("crest");
    deploy.set_is_vault(true);
    deploy.set_mode("test");
    deploy.set_package_path("http://pkg.example");
    deploy.set_dir("/opt/zorvi");
    deploy.set_typ20("20");
    deploy.set_typ30("30");
    zconfig_.mutable_pathconfig()->set_devicetype("/etc/keelbox/order_id");  // no such file
    auto& mpd = *zconfig_.mutable_mpdserjson();
    mpd.set_path(kMpdConf);
    mpd.set_name("zorvi_mpd");
    mpd.set_dir("/data/mpd");
    mpd.set_mount_point("/data/mpd/vfs");
    mpd.set_log("/data/mpd/log");
    mpd.set_default_miner_size(64);
    auto& pin = *zconfig_.mutable_pinsertoml();
    pin.set_path(kPinToml);
    pin.set_dir("/data/pin_service");
    pin.set_mount_point("/data/pin_service/mnt");
    zconfig_.mutable_minerpool()->set_miner_add("127.0.0.1:9000");

    // The three empty sections are the starting point that the job fills in. The failure test
    // writes the same text again before each case.
    Write(kMpdConf, R"({"auth": {}, "fs": {}, "db": {}})");
    Write(kPinToml, "");
    // The trailing newline must not reach the package name or the stored version; the tests expect
    // plain "2.5.0".
    Write("/opt/.version", "2.5.0\n");
    db::CrestEntity device;
    device.device_id = "dev-1";
    device.ipaddress = "192.168.1.5";
    device.device_type = "crest";
    // The size is text and counts in GiB: "100" must come out as 100 * 2^30 = 107374182400 bytes
    // in both the quota call and the daemon's configuration.
    device.data_disk_size = "100";
    Insert(device);

    // The qBittorrent web password drawn earlier for this device.
    db::AppSecEntity qb_password;
    qb_password.name = std::string(apps::kQbPasswordSecret);
    qb_password.password = "qb-pw";
    Insert(qb_password);

    // Commands succeed by default; only the installer's shell command takes its exit code from
    // installer_exit_. Spoiling the configuration here, while the installer runs, lets the earlier
    // steps read a good file and makes the later registration of the apps fail.
    runner_.Answer([this](const core::Command& c) {
      if (c.argv.size() == 3 && Contains(c.argv[2], kInstallerScript)) {
        if (spoil_conf_) Write(kMpdConf, "{not json");
        return Exited(installer_exit_);
      }
      return Exited(0);
    });
    // The final step is expected to record this output as version "1.4.2" of the component
    // "zorvi_mpd", without the text up to the underscore.
    runner_.On({"docker", "exec", "zorvi_mpd", "mpd", "--version"}, "mpd release_1.4.2\n");
  }

  // A failed insert marks the test as failed but does not stop it, and 0 is returned in place of
  // the id.
  template <class E>
  int64_t Insert(E row) {
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }
  // The version "2.0" differs from the one in /opt/.version, so a test can tell whether the row
  // was updated from the file.
  int64_t Service(const std::string& svc_state, bool rollback = false) {
    db::ServiceEntity row;
    row.svc_state = svc_state;
    row.rollback = rollback;
    row.version = "2.0";
    return Insert(row);
  }
  // A pass takes up a task in the status "started"; one in "process" is left as it is.
  int64_t Task(const std::string& status = "started") {
    db::TaskEntity task;
    task.task_obj = "svc";
    task.task_type = "deploy";
    task.status = status;
    return Insert(task);
  }
  // Three buckets with different tokens but one shared key pair, as left by an earlier deployment.
  // The distinct tokens let the upgrade test look for each bucket's token in the daemon's
  // configuration.
  void Buckets() {
    for (auto [name, token] :
         {std::tuple{"mybucket", "owner-key"}, std::tuple{"sharebucket1", "share-key"},
          std::tuple{"sharebucket2", "share1-key"}}) {
      db::StorageAccessInfoEntity bucket;
      bucket.bucket = name;
      bucket.token_key = token;
      bucket.access_key = "AKMYBUCKET01";
      bucket.secret_key = "SKMYBUCKET01234567";
      Insert(bucket);
    }
  }
  // Replaces an existing file and creates missing parent directories. The temporary stream closes
  // at the end of its statement, so the text is on disk before the caller goes on.
  void Write(const std::string& path, const std::string& text) {
    const fs::path p = scratch_->paths().Resolve(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A missing file reads as an empty string, so a check for contained text then fails rather than
  // throws.
  std::string Read(const std::string& path) {
    std::ifstream in(scratch_->paths().Resolve(path));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Wires the job to the fixture: the callbacks only record what they receive, in id_updates_,
  // quotas_ and syncs_. They capture this, so the result must not outlive the fixture.
  DeployDeps Deps() {
    DeployDeps deps{
        daemon_conf::ConfFiles{{{scratch_->paths(), clock_, runner_, net_, http_, env_}, zconfig_},
                               *db_,
                               mpd_conf_lock_,
                               nullptr},
        [this] { ++id_updates_; },
        [this](int64_t bytes, std::string_view ak, std::string_view sk) -> Status {
          // The keys arrive as string views and are copied here, because the checks read them
          // after the pass has ended.
          quotas_.emplace_back(bytes, std::string(ak), std::string(sk));
          return {};
        },
        {}};
    deps.hooks.sync_tessel = [this](std::string_view mode) { syncs_.emplace_back(mode); };
    return deps;
  }
  // Builds a new job for each pass, so nothing kept inside a job object carries over between the
  // cases of a table.
  void Run() { DeploySvc(Deps()).Run(); }

  // The apps registered in the daemon's configuration, "name|user|password|address" (aria2's
  // session token as its password).
  std::vector<std::string> Registrations() {
    const daemon_conf::ConfFiles conf = Deps().conf;
    auto apps = apps::GetAppsFromMpdConf(conf, kMpdConf);
    // A parse error is recorded without ending the test, and the loop below then runs over an
    // empty list.
    EXPECT_TRUE(apps.has_value()) << apps.error().message;
    std::vector<std::string> out;
    for (const daemon_conf::MpdAppEntry& e :
         apps.value_or(std::vector<daemon_conf::MpdAppEntry>{})) {
      // Joining the two fields lets one format serve both apps. For aria2 the user is empty, which
      // gives "aria2||<secret>|<address>".
      out.push_back(e.app_name + "|" + e.access_key + "|" + e.secret_key + e.session_token + "|" +
                    e.addr);
    }
    return out;
  }
  // Gives an empty string when no secret has been stored.
  std::string Aria2Secret() {
    auto row = db_->First<db::AppSecEntity>("name = ?", {apps::kAria2Secret});
    return row ? row->password : "";
  }

  // The installer's command (argv and environment); nullptr when none ran.
  const core::Command* Installer() {
    // The copy is kept in the fixture because the returned pointer points into it. A further call
    // to Installer() replaces the copy and leaves earlier pointers dangling.
    calls_ = runner_.calls();
    for (const auto& c : calls_) {
      if (c.argv.size() == 3 && Contains(c.argv[2], kInstallerScript)) return &c;
    }
    return nullptr;
  }
  // Counts commands, not occurrences: a command whose joined arguments contain the part twice
  // still adds one. The blank after each argument lets a part span neighbouring arguments.
  size_t Ran(const std::string& part) {
    size_t n = 0;
    for (const auto& c : runner_.calls()) {
      std::string joined;
      for (const auto& a : c.argv) joined += a + " ";
      n += Contains(joined, part) ? 1 : 0;
    }
    return n;
  }
  // Reads the first service row while TaskRow() reads the last task row. Tests with several rows
  // depend on this, and value() throws when there is no row.
  db::ServiceEntity ServiceRow() { return db_->First<db::ServiceEntity>().value(); }
  db::TaskEntity TaskRow() { return db_->Last<db::TaskEntity>().value(); }
  // Renders a row without a component as its bare version and the others as "version@component",
  // for example "1.4.2@zorvi_mpd". A row with neither appears as "".
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    const auto rows = db_->Find<db::VersionEntity>().value();
    for (const auto& v : rows) {
      out.push_back(v.version + (v.components.empty() ? "" : "@" + v.components));
    }
    return out;
  }

  // Declared before log_, which is constructed from it. Members are destroyed in reverse order, so
  // db_ also goes before scratch_.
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
  int installer_exit_ = 0;
  bool spoil_conf_ = false;
  int id_updates_ = 0;
  std::vector<std::tuple<int64_t, std::string, std::string>> quotas_;
  std::vector<std::string> syncs_;
  std::vector<core::Command> calls_;
};

// No bucket rows are seeded here, so the pass has to create them. The generated keys differ from
// run to run, which is why they are read back from the database and then compared with each place
// that uses them.
TEST_F(DeploySvcTest, FirstInstallCreatesBucketsWritesTheFilesAndRunsTheInstaller) {
  Service("initializing");
  Task();
  Run();

  // Fresh buckets, their keys in the quota, the daemon's file and the installer's environment.
  const auto buckets = db_->Find<db::StorageAccessInfoEntity>().value();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].bucket, "mybucket");
  EXPECT_EQ(buckets[0].typ, "20");
  EXPECT_EQ(buckets[1].bucket, "sharebucket1");
  EXPECT_EQ(buckets[1].typ, "30");
  const std::string ak = buckets[0].access_key;
  const std::string sk = buckets[0].secret_key;
  EXPECT_EQ(ak.size(), 12u);
  EXPECT_EQ(sk.size(), 18u);
  ASSERT_EQ(quotas_.size(), 1u);
  EXPECT_EQ(quotas_[0], std::make_tuple(100 * kGiB, ak, sk));

  const core::Command* installer = Installer();
  ASSERT_NE(installer, nullptr);
  EXPECT_TRUE(Contains(installer->argv[2], "keelbox_install_2.5.0.tar.bz2"));
  // The three flags stand for vault, mirror and "not thin". The row sets neither a mirror nor a
  // thin type, hence "true false true", and the closing quote right after them proves that no "-u"
  // follows in a first install.
  EXPECT_TRUE(Contains(installer->argv[2],
                       "\"$KEELBOX_INSTALL_ACCESS_KEY\" \"$KEELBOX_INSTALL_SECRET_KEY\" true "
                       "false true'"));
  // The whole vector is compared, so an additional variable or a changed order fails as well.
  EXPECT_EQ(installer->extra_env, (std::vector<std::string>{"KEELBOX_INSTALL_ACCESS_KEY=" + ak,
                                                            "KEELBOX_INSTALL_SECRET_KEY=" + sk}));
  EXPECT_EQ(installer->timeout, std::chrono::seconds(1800));

  const std::string mpd = Read(kMpdConf);
  EXPECT_TRUE(Contains(mpd, std::to_string(100 * kGiB))) << mpd;
  EXPECT_TRUE(Contains(mpd, ak));
  EXPECT_TRUE(Contains(Read(kPinToml), "device_id = \"dev-1\""));
  EXPECT_TRUE(fs::exists(scratch_->paths().Resolve("/opt/backup")));

  // The version must now be the one from the file, in place of the "2.0" the row started with.
  const auto row = ServiceRow();
  EXPECT_EQ(row.svc_state, "finish");
  EXPECT_TRUE(row.update_mpd);
  EXPECT_EQ(row.version, "2.5.0");
  const auto task = TaskRow();
  EXPECT_EQ(task.status, "finish");
  EXPECT_EQ(task.result, "success");
  // This secret is drawn during the pass, so only its length can be fixed in advance; the
  // registration is then compared with the stored value.
  const std::string aria2_secret = Aria2Secret();
  EXPECT_EQ(aria2_secret.size(), apps::kDrawnSecretLength);
  EXPECT_EQ(Registrations(),
            (std::vector<std::string>{"aria2||" + aria2_secret + "|http://127.0.0.1:6800/jsonrpc",
                                      "qbittorrent|admin|qb-pw|http://192.168.1.5:8090"}));
  // One stop and one start mean that the daemon is restarted exactly once in a successful pass.
  EXPECT_EQ(runner_.CountOf({"docker", "stop", "zorvi_mpd"}), 1u);
  EXPECT_EQ(runner_.CountOf({"docker", "start", "zorvi_mpd"}), 1u);
  EXPECT_EQ(Ran("stop_service.sh"), 1u);
  EXPECT_EQ(Ran("check_docker.sh"), 0u);  // no roll back
  EXPECT_EQ(syncs_, std::vector<std::string>{"activation"});
  EXPECT_EQ(id_updates_, 1);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"2.5.0", "1.4.2@zorvi_mpd"}));
  EXPECT_TRUE(log_.Mentions("svcErr is "));
}

// The stored row asks for the mirror and the thin type, which turns the flags into "true true
// false", and the state "upgrading" adds "-u".
TEST_F(DeploySvcTest, UpgradeInstallsTheVersionOnTheDeviceWithTheStoredKeys) {
  Buckets();
  db::ServiceEntity row;
  row.svc_state = "upgrading";
  row.version = "2.0";
  row.use_cn_mirror = true;
  row.deploy_type = "thin";
  Insert(row);
  // The file holds 1.9 although the row says 2.0. The file decides, even when its version is the
  // lower one.
  Write("/opt/.version", "1.9\n");
  Task();
  Run();

  const core::Command* installer = Installer();
  ASSERT_NE(installer, nullptr);
  EXPECT_TRUE(Contains(installer->argv[2], "keelbox_install_1.9.tar.bz2"));
  EXPECT_TRUE(Contains(installer->argv[2], "true true false -u'"));
  EXPECT_EQ(installer->extra_env,
            (std::vector<std::string>{"KEELBOX_INSTALL_ACCESS_KEY=AKMYBUCKET01",
                                      "KEELBOX_INSTALL_SECRET_KEY=SKMYBUCKET01234567"}));
  const std::string mpd = Read(kMpdConf);
  for (const char* key : {"owner-key", "share-key", "share1-key", "AKMYBUCKET01"}) {
    EXPECT_TRUE(Contains(mpd, key)) << key;
  }
  // The count stays at the three seeded rows: an upgrade reuses the stored buckets and creates
  // none.
  EXPECT_EQ(db_->Count<db::StorageAccessInfoEntity>().value(), 3);
  EXPECT_EQ(ServiceRow().svc_state, "finish");
  EXPECT_EQ(ServiceRow().version, "1.9");
  EXPECT_EQ(TaskRow().result, "success");
  EXPECT_EQ(syncs_, std::vector<std::string>{"activation"});
}

// The row is in the state "upgrading" with its flag set, so the pass removes the cron check and
// the .ipfs directory and still calls the installer with "-u". The empty syncs_ is what sets it
// apart from an ordinary upgrade.
TEST_F(DeploySvcTest, RollbackPreparesClearsTheFlagAndDoesNotReportAnActivation) {
  Buckets();
  Service("upgrading", /*rollback=*/true);
  Task();
  Run();

  EXPECT_EQ(Ran("check_docker.sh"), 1u);
  EXPECT_EQ(Ran("/data/mpd/.ipfs"), 1u);
  const core::Command* installer = Installer();
  ASSERT_NE(installer, nullptr);
  EXPECT_TRUE(Contains(installer->argv[2], " -u'"));
  const auto row = ServiceRow();
  EXPECT_FALSE(row.rollback);
  EXPECT_EQ(row.svc_state, "finish");
  EXPECT_EQ(TaskRow().result, "success");
  EXPECT_TRUE(syncs_.empty());
}

TEST_F(DeploySvcTest, AFailedPassFailsTheTaskAndTheRow) {
  // The starting state selects the failure state: "initializing" ends in "failed", "upgrading" in
  // "upgrade_failed". The flag installer_runs tells faults found before the installer from those
  // that arise during or after it.
  struct Case {
    const char* name;
    const char* state;
    bool rollback;
    std::function<void(DeploySvcTest&)> fault;
    bool installer_runs;
    const char* want_state;
  } cases[] = {
      {"installer fails", "initializing", false, [](DeploySvcTest& t) { t.installer_exit_ = 1; },
       true, "failed"},
      {"installer fails in an upgrade", "upgrading", true,
       [](DeploySvcTest& t) { t.installer_exit_ = 1; }, true, "upgrade_failed"},
      {"daemon configuration unreadable", "upgrading", true,
       [](DeploySvcTest& t) { fs::remove(t.scratch_->paths().Resolve(kMpdConf)); }, false,
       "upgrade_failed"},
      {"apps not registered: the installer spoiled the daemon's configuration", "initializing",
       false, [](DeploySvcTest& t) { t.spoil_conf_ = true; }, true, "failed"},
      {"aria2 not registered: its secret cannot be drawn", "upgrading", false,
       [](DeploySvcTest& t) { t.db_->Exec("DROP TABLE app_sec").value(); }, true, "upgrade_failed"},
      {"version with a command", "initializing", false,
       [](DeploySvcTest& t) { t.Write("/opt/.version", "2.5.0;reboot\n"); }, false, "failed"},
      {"version with a path", "upgrading", true,
       [](DeploySvcTest& t) { t.Write("/opt/.version", "../../tmp/x\n"); }, false,
       "upgrade_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old rows must go because ServiceRow() reads the first row and would otherwise return the
    // one of an earlier case. Other tables are not reset: app_sec stays dropped after its case, so
    // cases that need the secret must come before it.
    db_->Exec("DELETE FROM service").value();
    db_->Exec("DELETE FROM task").value();
    // Earlier cases delete or spoil this file and the version file, so both are restored before
    // each fault.
    Write(kMpdConf, R"({"auth": {}, "fs": {}, "db": {}})");
    Write("/opt/.version", "2.5.0\n");
    installer_exit_ = 0;
    spoil_conf_ = false;
    syncs_.clear();
    // Empties the list of recorded commands, so that Installer() and Ran() see this case alone.
    runner_.TakeCalls();
    Service(c.state, c.rollback);
    Task();
    // Applied after the resets above, which would otherwise undo it.
    c.fault(*this);

    Run();

    EXPECT_EQ(Installer() != nullptr, c.installer_runs);
    // A bad version or an unreadable configuration has to be noticed before the roll back touches
    // the device, even in the cases that request one.
    if (!c.installer_runs) {
      EXPECT_EQ(Ran("check_docker.sh"), 0u);  // nothing is prepared
    }
    const auto row = ServiceRow();
    EXPECT_EQ(row.svc_state, c.want_state);
    // The flag is cleared on failure too.
    EXPECT_FALSE(row.rollback);
    const auto task = TaskRow();
    // The status tells that the task is over and the result how it went, so a failed task also has
    // the status "finish".
    EXPECT_EQ(task.status, "finish");
    EXPECT_EQ(task.result, "failed");
    EXPECT_EQ(runner_.CountOf({"docker", "start", "zorvi_mpd"}), 0u);
    EXPECT_TRUE(syncs_.empty());
  }
  // The log collects the messages of all the cases, so it is searched once at the end for the
  // message of the two version cases.
  EXPECT_TRUE(log_.Mentions(appliance::kInvalidVersionMessage));
}

// The service row asks for a deployment, but the task is already taken. No version is determined
// in such a pass, so the final step records an empty one beside the daemon's.
TEST_F(DeploySvcTest, ATaskAlreadyInProcessIsLeftButTheFinalStepRuns) {
  Service("initializing");
  Task("process");
  Run();

  EXPECT_EQ(Installer(), nullptr);
  EXPECT_TRUE(quotas_.empty());
  EXPECT_EQ(ServiceRow().svc_state, "initializing");
  EXPECT_EQ(TaskRow().status, "process");
  EXPECT_EQ(id_updates_, 1);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"", "1.4.2@zorvi_mpd"}));
}

// The first row decides: it says "finish", so the second row and the started task are not acted
// on. Unlike the pass with a task in process, this one skips the final step as well.
TEST_F(DeploySvcTest, ARowOutsideADeploymentEndsThePassAtOnce) {
  Service("finish");
  Service("initializing");
  Task();
  Run();

  EXPECT_EQ(Installer(), nullptr);
  EXPECT_EQ(TaskRow().status, "started");
  EXPECT_EQ(id_updates_, 0);
  EXPECT_TRUE(Versions().empty());
}

// The seeded row has an empty version, the same as this pass. A single "" in the result shows that
// a version already on record is not added again.
TEST_F(DeploySvcTest, WithoutServiceRowsOnlyTheFinalStepRuns) {
  db::VersionEntity existing;  // the pass version (none) is already on record
  Insert(existing);
  Run();
  EXPECT_EQ(id_updates_, 1);
  EXPECT_EQ(Installer(), nullptr);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"", "1.4.2@zorvi_mpd"}));
}

}  // namespace
}  // namespace keelbox::storage
