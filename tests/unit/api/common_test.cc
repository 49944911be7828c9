// The storage-stack requests through a real server on a loopback port and a SQLite database in
// a temp dir.
#include "api/v1/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/version_rule.h"
#include "db/db.h"
#include "fakes/api_server_fixture.h"
#include "fakes/jwt.h"

namespace keelbox::api::v1 {
namespace {

namespace fs = std::filesystem;

// Stored as the bucket's token_key and used to sign the tokens in Post, so a mismatch between the
// two would break the authorised requests.
const std::string kOwnerKey = "owner-key-of-mybucket";
// Taken from the rule's own header, so the expected text follows any change of wording there.
const std::string kInvalidVersion(appliance::kInvalidVersionMessage);

// Joined by hand and compared byte for byte, so key order and spacing count. The text is not
// escaped and must not contain quotes or backslashes.
std::string Ok(const std::string& text) {
  return R"({"code":200,"message":"Response success","result":")" + text + "\"}";
}
std::string Refused(const std::string& message) {
  return R"({"code":400,"message":")" + message + R"(","result":null})";
}

// Requests go through Post and are judged by the answer, the service and task rows, the version
// file and the log. Common gets only the database and the paths, which is all these routes need
// here.
class CommonTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    db::CrestEntity device;
    device.device_id = "dev-1";
    Insert(device);
    db::StorageAccessInfoEntity bucket;
    bucket.bucket = "mybucket";
    bucket.token_key = kOwnerKey;
    Insert(bucket);
    // Creates only the directory. The file itself must stay absent, because several tests take its
    // existence as proof that a rollback wrote it.
    fs::create_directories(VersionFile().parent_path());
    StartServing([this](http::Server& s) {
      common_ = std::make_unique<Common>(CommonDeps{*db_, scratch_->paths()});
      common_->RegisterRoutes(s.Routes());
    });
  }

 public:  // the setup steps of the case table call it
  // The case table's callbacks receive a plain CommonTest reference. The test body is a derived
  // class, and through a base reference it could not reach a protected member.
  template <class E>
  int64_t Insert(E row) {
    auto id = db_->Create(row);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(0);
  }

 protected:
  // Fills nothing but the state, which is enough for the checks that decide whether a request is
  // allowed.
  int64_t Service(const std::string& svc_state) {
    db::ServiceEntity row;
    row.svc_state = svc_state;
    return Insert(row);
  }

  // The HTTP status is expected to be 200 even for a refusal; the outcome is in the code field of
  // the body. Without a token no headers are sent at all.
  std::string Post(const std::string& path, const std::string& body, bool with_token = true) {
    std::vector<std::string> headers;
    if (with_token) {
      headers.push_back("Authorization: Bearer " +
                        fakes::MakeJwt(R"({"device_id":"dev-1"})", kOwnerKey));
    }
    const fakes::Reply r = client_->Call("POST", "/v1/service/" + path, headers, body);
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  }

  std::vector<db::ServiceEntity> Services() { return db_->Find<db::ServiceEntity>().value(); }
  std::vector<db::TaskEntity> Tasks() { return db_->Find<db::TaskEntity>().value(); }
  fs::path VersionFile() const { return scratch_->paths().Resolve("/opt/.version"); }
  // A missing file reads as empty text, so a test comparing the content also fails when nothing
  // was written.
  std::string VersionFileText() const {
    std::ifstream in(VersionFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) const {
    return log_->text().find(text) != std::string::npos;
  }

  std::unique_ptr<Common> common_;
};

// What a refusal leaves: every row as it was and no task.
TEST_F(CommonTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string route;
    // One row is inserted per entry. Some cases put the blocking state second, after a harmless
    // one, to show that every row is looked at and not just the first.
    std::vector<std::string> states;  // service rows
    std::string body;
    std::string want;
    // Adds the rows a case needs beyond the service table. It runs before the snapshot, so what it
    // inserts is part of the starting state.
    std::function<void(CommonTest&)> extra = nullptr;
    bool with_token = true;
  } cases[] = {
      {"activate, no token", "activate_sev", {}, "{}", Refused("token must exist"), nullptr, false},
      {"activate, malformed body",
       "activate_sev",
       {},
       R"({"use_cn_mirror":"yes"})",
       Refused("Parameter error ")},
      {"activate, deployed",
       "activate_sev",
       {"pending_init", "finish"},
       "{}",
       Refused("Unable to perform activation operation in current status")},
      {"activate, upgrading",
       "activate_sev",
       {"upgrading"},
       "{}",
       Refused("Unable to perform activation operation in current status")},
      {"upgrade, no token", "upgrade_sev", {}, "{}", Refused("token must exist"), nullptr, false},
      {"upgrade, not JSON", "upgrade_sev", {}, "version=2", Refused("Parameter error ")},
      {"upgrade, initializing",
       "upgrade_sev",
       {"finish", "initializing"},
       "{}",
       Refused("The storage service is being deployed or upgraded or reset")},
      {"upgrade, resetting",
       "upgrade_sev",
       {"resetting"},
       "{}",
       Refused("The storage service is being deployed or upgraded or reset")},
      {"upgrade, failed",
       "upgrade_sev",
       {"finish", "failed"},
       "{}",
       Refused("The storage service deploy failed, please reset")},
      {"upgrade, reset failed",
       "upgrade_sev",
       {"reset_failed"},
       "{}",
       Refused("The storage service deploy failed, please reset")},
      {"upgrade, path in version",
       "upgrade_sev",
       {"finish"},
       R"({"version":"../../etc"})",
       Refused(kInvalidVersion)},
      {"upgrade, command in version",
       "upgrade_sev",
       {"finish"},
       R"({"version":"1.0;reboot"})",
       Refused(kInvalidVersion)},
      {"rollback, no token", "rollback_sev", {}, "{}", Refused("token must exist"), nullptr, false},
      {"rollback, malformed body",
       "rollback_sev",
       {},
       R"({"version":2})",
       Refused("Parameter error ")},
      {"rollback, no version anywhere",
       "rollback_sev",
       {"finish"},
       "{}",
       Refused("failed to get last version")},
      {"rollback, newest version empty",
       "rollback_sev",
       {"finish"},
       R"({"version":""})",
       Refused("failed to get last version"),
       [](CommonTest& t) {
         // An older usable version is on record, but the newest row is empty. The request must be
         // refused and not fall back to 1.0.0. The empty version in the body counts as none given.
         db::VersionEntity v;
         v.version = "1.0.0";
         t.Insert(v);
         db::VersionEntity empty;
         t.Insert(empty);
       }},
      {"rollback, only deleted and component rows",
       "rollback_sev",
       {"finish"},
       "{}",
       Refused("failed to get last version"),
       [](CommonTest& t) {
         // Both rows hold well-formed versions, yet neither may be chosen: the first is marked
         // deleted and the second belongs to a component.
         db::VersionEntity deleted;
         deleted.version = "1.0.0";
         deleted.is_delete = true;
         t.Insert(deleted);
         db::VersionEntity mpd;
         mpd.version = "1.4.2";
         mpd.components = "zorvi_mpd";
         t.Insert(mpd);
       }},
      {"rollback, bad version requested",
       "rollback_sev",
       {"finish"},
       R"({"version":"-rf"})",
       Refused(kInvalidVersion)},
      {"rollback, bad version on record",
       "rollback_sev",
       {"finish"},
       "{}",
       Refused(kInvalidVersion),
       [](CommonTest& t) {
         // A version taken from the database has to pass the same rule as one from the request, so
         // a stored value with shell characters is refused too.
         db::VersionEntity v;
         v.version = "1.0 && reboot";
         t.Insert(v);
       }},
      {"rollback, too long",
       "rollback_sev",
       {"finish"},
       R"({"version":")" + std::string(65, '1') + "\"}",
       Refused(kInvalidVersion)},
      {"rollback, failed",
       "rollback_sev",
       {"failed"},
       R"({"version":"1.0.0"})",
       Refused("The storage service deploy failed, please reset")},
      {"reset, no token",
       "reset_vood",
       {"finish"},
       "{}",
       Refused("token must exist"),
       nullptr,
       false},
      {"reset, malformed body",
       "reset_vood",
       {"finish"},
       R"({"force":"yes"})",
       Refused("The parameter is incorrect")},
      {"reset, in a mining pool",
       "reset_vood",
       {"finish"},
       "{}",
       Refused("The device has already joined the mining pool and cannot be reset"),
       [](CommonTest& t) {
         // The request does not set force, so a device that is still registering with the pool
         // already blocks the reset.
         db::MinerRegisterEntity m;
         m.status = "initializing";
         t.Insert(m);
       }},
      {"reset, app running",
       "reset_vood",
       {"finish"},
       R"({"force":true})",
       Refused("Please uninstall the deployed Apps first."),
       [](CommonTest& t) {
         // Force is set here and the reset is still refused: it passes over the mining pool check
         // but not over a running app.
         db::AppEntity app;
         app.name = "smbt";
         app.state = "start_success";
         t.Insert(app);
       }},
      {"reset, deploying",
       "reset_vood",
       {"finish", "initializing"},
       "{}",
       Refused("Unable to perform activation operation in current status")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the four tables the cases fill, so each starts from its own rows only. The device
    // and bucket rows stay because the tokens depend on them, and tasks are not cleared because
    // none may ever appear.
    db_->Exec("DELETE FROM service").value();
    db_->Exec("DELETE FROM version").value();
    db_->Exec("DELETE FROM miner_register").value();
    db_->Exec("DELETE FROM app").value();
    for (const auto& state : c.states) Service(state);
    if (c.extra) c.extra(*this);
    // Taken after the setup and just before the request, so any difference found later was caused
    // by the request.
    const auto before = Services();

    EXPECT_EQ(Post(c.route, c.body, c.with_token), c.want);

    const auto after = Services();
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].svc_state, before[i].svc_state);
      EXPECT_EQ(after[i].version, before[i].version);
      EXPECT_EQ(after[i].rollback, before[i].rollback);
    }
    EXPECT_TRUE(Tasks().empty());
    // A refused rollback must stop before the version file is written.
    EXPECT_FALSE(fs::exists(VersionFile()));
  }
}

TEST_F(CommonTest, ActivateOnAFreshDatabaseCreatesTheRowAndTheTask) {
  EXPECT_EQ(Post("activate_sev", R"({"use_cn_mirror":true,"deploy_type":"thin"})"),
            Ok("all storage service is deploying"));
  const auto services = Services();
  ASSERT_EQ(services.size(), 1u);
  // The request names no device type, so the new row gets this default.
  EXPECT_EQ(services[0].device_type, "tessel_crest");
  EXPECT_EQ(services[0].svc_state, "initializing");
  EXPECT_TRUE(services[0].use_cn_mirror);
  // The option was left out of the body and must come out as false.
  EXPECT_FALSE(services[0].default_package);
  EXPECT_EQ(services[0].deploy_type, "thin");
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_type, "deploy");
  EXPECT_EQ(tasks[0].status, "started");
  EXPECT_EQ(tasks[0].result, "");
  EXPECT_EQ(tasks[0].task_obj, "svc");
  EXPECT_TRUE(Logged("Start to activate storage service"));
  EXPECT_TRUE(Logged("Start to activate sev,data is "));
}

// The row starts with every option set and the request gives none. An update that skipped false
// and empty values would keep the old options, so the test fails if the columns are not written
// explicitly.
TEST_F(CommonTest, ActivateAfterAFailureWritesEveryOptionFalseIncluded) {
  db::ServiceEntity row;
  row.svc_state = "failed";
  row.default_package = true;
  row.use_cn_mirror = true;
  row.deploy_type = "thin";
  Insert(row);
  EXPECT_EQ(Post("activate_sev", "{}"), Ok("all storage service is deploying"));
  const auto services = Services();
  // The failed row is reused; activating again must not add a second one.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].svc_state, "initializing");
  EXPECT_FALSE(services[0].default_package);
  EXPECT_FALSE(services[0].use_cn_mirror);
  EXPECT_EQ(services[0].deploy_type, "");
  EXPECT_EQ(Tasks().size(), 1u);
}

// Covers two upgrades on one row: the first without a version after a failed upgrade, the second
// with a version from the finished state.
TEST_F(CommonTest, UpgradeAfterUpgradeFailedIsAcceptedAndKeepsTheVersionWhenNoneIsGiven) {
  db::ServiceEntity row;
  row.svc_state = "upgrade_failed";
  row.version = "1.9";
  Insert(row);
  EXPECT_EQ(Post("upgrade_sev", "{}"), Ok("all storage service is upgrading"));
  EXPECT_EQ(Services()[0].svc_state, "upgrading");
  // No version was requested, so the old one must not be overwritten with an empty value.
  EXPECT_EQ(Services()[0].version, "1.9");

  // The first request left the row at upgrading, so it is set back to finish before the next one.
  db_->UpdateColumns<db::ServiceEntity>({{"svc_state", "finish"}}, "").value();
  EXPECT_EQ(Post("upgrade_sev", R"({"version":"2.0"})"), Ok("all storage service is upgrading"));
  EXPECT_EQ(Services()[0].svc_state, "upgrading");
  EXPECT_EQ(Services()[0].version, "2.0");
  const auto tasks = Tasks();
  // One task for each accepted upgrade; the second is checked in detail.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].task_obj, "svc");
  EXPECT_EQ(tasks[1].task_type, "deploy");
  EXPECT_FALSE(fs::exists(VersionFile()));  // an upgrade installs what the device holds
}

TEST_F(CommonTest, UpgradeWithoutARowCreatesOneWithoutTheVersion) {
  EXPECT_EQ(Post("upgrade_sev", R"({"version":"2.0"})"), Ok("all storage service is upgrading"));
  const auto services = Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].device_type, "tessel_crest");
  EXPECT_EQ(services[0].svc_state, "upgrading");
  // The requested 2.0 appears only in the request: the row created here keeps an empty version,
  // although the answer is a success.
  EXPECT_EQ(services[0].version, "");
  EXPECT_FALSE(services[0].rollback);
}

// Of the four rows, 1.4.2 belongs to a component and 1.2.0 is deleted, which leaves 1.0.0 and
// 1.1.0. The newer of these, 1.1.0, must reach both the service row and the version file.
TEST_F(CommonTest, RollbackTakesTheNewestInstallerVersionOnRecord) {
  Service("finish");
  for (auto [version, components, deleted] :
       {std::tuple{"1.0.0", "", false}, std::tuple{"1.1.0", "", false},
        std::tuple{"1.4.2", "zorvi_mpd", false}, std::tuple{"1.2.0", "", true}}) {
    db::VersionEntity v;
    v.version = version;
    v.components = components;
    v.is_delete = deleted;
    Insert(v);
  }
  EXPECT_EQ(Post("rollback_sev", "{}"), Ok("all storage service is rollback"));
  const auto services = Services();
  EXPECT_EQ(services[0].svc_state, "upgrading");
  EXPECT_EQ(services[0].version, "1.1.0");
  EXPECT_TRUE(services[0].rollback);
  // The file holds the bare version, with no line break after it.
  EXPECT_EQ(VersionFileText(), "1.1.0");
  // The mask keeps only the read, write and execute bits. What remains must be 0644, so other
  // users can read the file but not change it.
  EXPECT_EQ(fs::status(VersionFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(Tasks().size(), 1u);
  EXPECT_TRUE(Logged("Start to rollback storage service,data is "));
}

TEST_F(CommonTest, RollbackToARequestedVersionWithoutARowCreatesOne) {
  // An older, different version is already in the file, so the test shows that a rollback replaces
  // the content and does not append to it. The temporary stream closes at the end of the
  // statement, before the request is sent.
  std::ofstream(VersionFile()) << "2.0.0\n";
  // No version is on record, so the requested one is used as it stands. Hyphens and underscores
  // are allowed inside a version, whereas a leading hyphen, as in -rf, is refused.
  EXPECT_EQ(Post("rollback_sev", R"({"version":"1.9.3-rc_1"})"),
            Ok("all storage service is rollback"));
  const auto services = Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].device_type, "tessel_crest");
  EXPECT_EQ(services[0].svc_state, "upgrading");
  EXPECT_TRUE(services[0].rollback);
  EXPECT_EQ(VersionFileText(), "1.9.3-rc_1");
}

// The service row and the task are written before the file. When the file step fails the caller
// gets a refusal, but the earlier writes are not taken back, so callers cannot read a refusal as
// "nothing happened".
TEST_F(CommonTest, RollbackWithAnUnwritableVersionFileStillLeavesTheTask) {
  Service("finish");
  fs::create_directories(VersionFile());  // a directory where the file should be
  EXPECT_EQ(Post("rollback_sev", R"({"version":"1.0.0"})"),
            Refused("Unable to write version info"));
  EXPECT_EQ(Services()[0].svc_state, "upgrading");
  EXPECT_TRUE(Services()[0].rollback);
  ASSERT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(Tasks()[0].status, "started");
  EXPECT_TRUE(Logged("Unable to write version info"));
}

// Two service rows in different states go through one reset. The three part states of the first
// row show which parts are marked and which are left alone.
TEST_F(CommonTest, ResetMarksTheDeployedPartsAndWritesOneTask) {
  db::ServiceEntity row;
  row.svc_state = "finish";
  row.cbs_state = "failed";
  row.ipfs_state = "";
  // This part was never deployed, so there is nothing to reset and its state must stay.
  row.cyfs_state = "pending_init";
  Insert(row);
  // A second row, whose earlier reset failed, shows that a reset can be repeated and that it
  // covers all rows.
  Service("reset_failed");
  db::MinerRegisterEntity miner;  // force passes over the pool
  miner.status = "finish";
  Insert(miner);
  db::AppEntity app;  // an app that is not running does not block
  app.name = "smbt";
  app.state = "uninstall_success";
  Insert(app);

  EXPECT_EQ(Post("reset_vood", R"({"force":true,"retain_data":true})"),
            Ok("all storage service is resetting"));
  const auto services = Services();
  EXPECT_EQ(services[0].svc_state, "resetting");
  // A part that failed still counts as deployed and is marked; the empty and the pending one below
  // keep their values.
  EXPECT_EQ(services[0].cbs_state, "resetting");
  EXPECT_EQ(services[0].ipfs_state, "");
  EXPECT_EQ(services[0].cyfs_state, "pending_init");
  EXPECT_TRUE(services[0].retain_data);
  EXPECT_EQ(services[1].svc_state, "resetting");
  const auto tasks = Tasks();
  // Two rows were marked, but the reset is queued once for the whole stack.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_obj, "all_storage");
  EXPECT_EQ(tasks[0].task_type, "reset");
  EXPECT_EQ(tasks[0].status, "started");
  EXPECT_TRUE(Logged("Start to reset storage service"));
}

// The stored flag is true and the request says false. If the update skipped false values, the old
// true would stay and the reset would go by the wrong choice.
TEST_F(CommonTest, ResetStoresRetainDataFalseOverAnEarlierTrue) {
  db::ServiceEntity row;
  row.svc_state = "reset_failed";
  row.retain_data = true;
  Insert(row);
  // Force is not given and not needed, because the pool and app tables are empty here.
  EXPECT_EQ(Post("reset_vood", R"({"retain_data":false})"), Ok("all storage service is resetting"));
  EXPECT_FALSE(Services()[0].retain_data);
}

// With no row to mark, the request is answered like a normal reset, but no row is created, unlike
// with activate, upgrade and rollback, and no task is queued.
TEST_F(CommonTest, ResetWithoutAServiceRowAnswersSuccessWithoutATask) {
  EXPECT_EQ(Post("reset_vood", "{}"), Ok("all storage service is resetting"));
  EXPECT_TRUE(Services().empty());
  EXPECT_TRUE(Tasks().empty());
}

}  // namespace
}  // namespace keelbox::api::v1
