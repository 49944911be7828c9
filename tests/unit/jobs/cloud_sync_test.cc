// The cloud synchronisation against the fake cloud, over a SQLite database in a temp dir and the
// storage daemon's steps as recording functions.
#include "jobs/cloud_sync.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/net_interfaces.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "jobs/cloud_sync_collect.h"
#include "unit/db/test_support.h"
#include "unit/outbound/cloud_test_support.h"

namespace keelbox::jobs {
namespace {

using Json = nlohmann::json;
using outbound::FileCount;
using outbound::testing::CloudRig;

// Report() picks the state report out of the recorded calls by this path, so requests to other
// endpoints don't disturb its count.
constexpr const char* kSyncPath = "/api/accounts/sync_crest_order";

// Only the address varies; name and MAC stay fixed, so putting another Eth() into net_ looks like
// the same device on a new address.
core::NetInterface Eth(const char* ip) {
  core::NetInterface n;
  n.name = "eth0";
  n.up = true;
  n.running = true;
  n.mac = "3c:6a:2c:10:4a:01";
  n.addrs = {{ip, 24, "255.255.255.0", false}};
  return n;
}

class SyncTesselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper leaves only that helper. The wrapper stops SetUp as well,
    // before scratch_ and db_ are dereferenced while still null.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    // Has to follow OpenSqlite, which creates the scratch_ whose paths are used here. The
    // new-address test replaces net_ after this point and relies on the platform seeing the
    // change.
    platform_ = std::make_unique<core::Platform>(
        core::Platform{scratch_->paths(), clock_, runner_, net_, rig_.curl, rig_.env});
    rig_.zconfig.mutable_connstorage()->set_storageserveraddress(":6000");
  }

  // The lambdas capture the fixture and write to its members, so counters and asked ids add up
  // over several passes within one test.
  SyncTesselDeps Deps() {
    return SyncTesselDeps{
        .platform = *platform_,
        .db = *db_,
        .zconfig = rig_.zconfig,
        .cloud = rig_.deps,
        .update_tessel_id = [this] { ++tessel_id_updates_; },
        .update_peer_id = [this] { ++peer_id_updates_; },
        .get_file_info = [this](std::span<const std::string> ids)
            -> Result<std::optional<std::vector<FileCount>>> {
          // Rows are joined in the order of the ids. An id without an entry in file_counts_ adds
          // no rows, and the step never reports an error.
          std::vector<FileCount> out;
          for (const auto& id : ids) {
            asked_ids_.push_back(id);
            for (const auto& fc : file_counts_[id]) out.push_back(fc);
          }
          return out;
        },
    };
  }

  // ASSERT_TRUE needs a void function and returns only from here: a failed insert fails the test,
  // but the test body still runs on.
  template <class E>
  void Add(E row) {
    ASSERT_TRUE(db_->Create(row).has_value());
  }
  void Account(bool bind) {
    db::AccountEntity a;
    a.email = "owner@example.com";
    a.user_uuid = "u-1";
    a.bind = bind;
    Add(a);
  }
  // The recorded address equals the one net_ starts with, so a pass sees no address change unless
  // the test replaces net_.
  void Crest(const std::string& network_mode = "") {
    db::CrestEntity c;
    c.device_id = "dev-1";
    c.ipaddress = "10.0.0.5";
    c.device_name = "tessel_crest_1";
    c.peer_id = "peer-1";
    c.network_mode = network_mode;
    c.wifi_state = "connected";
    c.ap_ssid = "home";
    Add(c);
  }
  void Service(const std::string& svc_state) {
    db::ServiceEntity s;
    s.svc_state = svc_state;
    s.cbs_token = "cbs-secret";
    s.version = "1.0.0";
    Add(s);
  }
  // The token is derived from the bucket name, as in mybucket-key, so a test can tell which bucket
  // a reported or logged token came from.
  void Bucket(const std::string& bucket, const std::string& tessel_id) {
    db::StorageAccessInfoEntity b;
    b.bucket = bucket;
    b.tessel_id = tessel_id;
    b.token_key = bucket + "-key";
    Add(b);
  }
  // Reads the row from the database on each call, so it shows what the pass stored. The bucket
  // must exist, as the result is dereferenced unchecked.
  db::StorageAccessInfoEntity BucketRow(const std::string& bucket) {
    return *db_->First<db::StorageAccessInfoEntity>("bucket=?", {bucket});
  }
  // The body of the only state report.
  Json Report() {
    auto calls = rig_.cloud.Calls(kSyncPath);
    // EXPECT rather than ASSERT, because this function returns a value. Execution therefore
    // continues after a wrong count, and the empty check below guards calls[0].
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return Json::object();
    EXPECT_TRUE(calls[0].signature_ok);
    return Json::parse(calls[0].request.body);
  }

  // Members are built in this order and destroyed in reverse: the clock must exist before log_ and
  // rig_ take it, and db_ goes before the scratch directory that holds it.
  core::ManualClock clock_{db::testing::TestEpoch()};
  fakes::LogCapture log_{clock_};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  CloudRig rig_{clock_};
  fakes::FakeRunner runner_;
  core::FixedNetInterfaces net_{{Eth("10.0.0.5")}};
  std::unique_ptr<core::Platform> platform_;
  int tessel_id_updates_ = 0;
  int peer_id_updates_ = 0;
  std::vector<std::string> asked_ids_;
  std::map<std::string, std::vector<FileCount>> file_counts_;
};

TEST_F(SyncTesselTest, UnboundDeviceReportsNothingButItsWifi) {
  Account(/*bind=*/false);
  Crest("wifi");
  SyncTessel(Deps(), kSyncPeriodic);
  // Looks at calls to every path, so an unbound device must stay silent towards all endpoints, not
  // just the state report.
  EXPECT_TRUE(rig_.cloud.calls().empty());
  EXPECT_EQ(peer_id_updates_, 0);

  SyncWifi(Deps());
  auto calls = rig_.cloud.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.Path(), "/api/vps/sync_device_wifi");
  EXPECT_TRUE(calls[0].signature_ok);
  // Compared as text, which also fixes the key order and the absence of spaces.
  EXPECT_EQ(calls[0].request.body,
            R"({"device_id":"dev-1","wifi_state":"connected","ap_ssid":"home",)"
            R"("ipaddr":"10.0.0.5","network_mode":"wifi"})");
}

TEST_F(SyncTesselTest, ReportOfADeployedDeviceCarriesEachBucketsOwnStatistics) {
  Account(/*bind=*/true);
  Crest();
  Service("finish");
  Bucket("mybucket", "t-my");
  Bucket("sharebucket1", "t-share");
  // Two rows for one id make the summing visible: totals 10 + 5 = 15, counts 3 + 2 = 5. The shared
  // bucket's 4 and 1 differ from both, so mixed-up buckets would show.
  file_counts_["t-my"] = {{"o1", /*total=*/10, /*count=*/3}, {"o2", 5, 2}};
  file_counts_["t-share"] = {{"o3", 4, 1}};
  db::MinerRegisterEntity share;
  share.status = "finish";
  share.miner_pool_name = "pool-a";
  share.is_stake = true;
  Add(share);
  db::AppEntity app;
  app.name = "smb";
  app.version = "1.2";
  app.state = "finish";
  Add(app);
  db::CrestWalletEntity wallet;
  wallet.version = "2.0";
  wallet.wallet_addr = "0xabc";
  Add(wallet);

  SyncTessel(Deps(), kSyncPeriodic);

  const Json r = Report();
  EXPECT_EQ(r["email"], "owner@example.com");
  EXPECT_EQ(r["device_type"], "");
  EXPECT_EQ(r["port"], "");
  EXPECT_EQ(r["device_id"], "dev-1");
  EXPECT_EQ(r["rpc"], "10.0.0.5:6000");
  EXPECT_EQ(r["cbs_token"], "cbs-secret");
  // Token and id are both taken from mybucket, although sharebucket1 has its own pair.
  EXPECT_EQ(r["tessel_token"], "mybucket-key");
  EXPECT_EQ(r["tessel_id"], "t-my");
  EXPECT_EQ(r["svc_state"], "finish");
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_EQ(r["miner_pool_name"], "pool-a");
  EXPECT_EQ(r["stake"], true);
  EXPECT_EQ(r["my_file_count"], 5);
  EXPECT_EQ(r["my_file_total"], 15);
  EXPECT_EQ(r["share_file_count"], 1);
  EXPECT_EQ(r["share_file_total"], 4);
  EXPECT_EQ(r["wallet_addr"], "0xabc");
  EXPECT_EQ(r["wallet_version"], "2.0");
  EXPECT_EQ(r["task"], "");
  // Each bucket's id is asked for exactly once, mybucket first; a repeated query would lengthen
  // this list.
  EXPECT_EQ(asked_ids_, (std::vector<std::string>{"t-my", "t-share"}));
  // Both buckets already have ids, so none are requested, while the peer id is refreshed once in
  // this bound pass.
  EXPECT_EQ(tessel_id_updates_, 0);
  EXPECT_EQ(peer_id_updates_, 1);

  // Each bucket's rows hold its own sums: file_count the totals, file_total the counts.
  EXPECT_EQ(BucketRow("mybucket").file_count, 15);
  EXPECT_EQ(BucketRow("mybucket").file_total, 5);
  EXPECT_EQ(BucketRow("sharebucket1").file_count, 4);
  EXPECT_EQ(BucketRow("sharebucket1").file_total, 1);

  auto apps = rig_.cloud.Calls("/api/accounts/sync_app_order");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].request.body,
            R"({"name":"smb","version":"1.2","state":"finish","order_sn":""})");
  EXPECT_TRUE(db_->First<db::VersionEntity>("version=?", {"1.0.0"}).has_value());
  // A "tessel" device says nothing to the platform.
  EXPECT_TRUE(rig_.cloud.Calls("/zephmgr/device/bind_crest").empty());
  // Both secrets do go out in the report body checked above, but they must not reach the log.
  EXPECT_FALSE(log_.Mentions("cbs-secret"));
  EXPECT_FALSE(log_.Mentions("mybucket-key"));
}

TEST_F(SyncTesselTest, StackNotDeployedAsksNoStatisticsAndMissingIdsAreRequested) {
  Account(/*bind=*/true);
  Crest();
  Service("pending_init");
  Bucket("mybucket", "");
  Bucket("sharebucket1", "");
  SyncTessel(Deps(), kSyncPeriodic);
  const Json r = Report();
  EXPECT_EQ(r["my_file_count"], 0);
  EXPECT_EQ(r["my_file_total"], 0);
  EXPECT_EQ(r["share_file_count"], 0);
  EXPECT_EQ(r["share_file_total"], 0);
  EXPECT_EQ(r["tessel_id"], "");
  EXPECT_TRUE(asked_ids_.empty());
  // One request covers both buckets. The recording step fills in no id, which is why the report
  // still carries an empty tessel_id.
  EXPECT_EQ(tessel_id_updates_, 1);
}

TEST_F(SyncTesselTest, ForcedPassOfAnIoDeviceReportsItsAddressAndPlatformBinding) {
  // The device type decides whether the platform endpoints are called, so it is set before the
  // pass runs.
  rig_.zconfig.mutable_deploy()->set_device_type("crestio");
  Account(/*bind=*/true);
  Crest();
  Service("");
  SyncTessel(Deps(), kSyncForce);
  const Json r = Report();
  EXPECT_EQ(r["task"], "force");
  auto detail = rig_.cloud.Calls("/zephmgr/device/crest_detail_sync");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_TRUE(detail[0].signature_ok);
  auto bind = rig_.cloud.Calls("/zephmgr/device/bind_crest");
  ASSERT_EQ(bind.size(), 1u);
  const Json b = Json::parse(bind[0].request.body);
  EXPECT_EQ(b["device_id"], r["device_id"]);
  EXPECT_EQ(b["user_uuid"], "");
  EXPECT_EQ(b["email"], "owner@example.com");
}

TEST_F(SyncTesselTest, APeriodicPassRecordsAndReportsANewAddressOnce) {
  rig_.zconfig.mutable_deploy()->set_device_type("crestio");
  Account(/*bind=*/true);
  Crest();  // recorded at 10.0.0.5
  Service("");
  net_ = core::FixedNetInterfaces({Eth("10.0.0.9")});
  SyncTessel(Deps(), kSyncPeriodic);
  SyncTessel(Deps(), kSyncPeriodic);

  auto detail = rig_.cloud.Calls("/zephmgr/device/crest_detail_sync");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(Json::parse(detail[0].request.body)["ip_address"], "10.0.0.9");
  EXPECT_EQ(db_->First<db::CrestEntity>().value().ipaddress, "10.0.0.9");
  // Two passes make two reports, so Report() doesn't fit here. Even the first must carry the new
  // address, which means the record is updated before the report is built.
  for (const auto& call : rig_.cloud.Calls(kSyncPath)) {
    EXPECT_EQ(Json::parse(call.request.body)["ipaddress"], "10.0.0.9");
  }
}

// No Service() call here: the pass itself has to create the single row found below.
TEST_F(SyncTesselTest, ServiceRowIsCreatedWithTheInstalledVersion) {
  Account(/*bind=*/true);
  Crest();
  SyncTessel(Deps(), kSyncActivation);
  auto services = db_->Find<db::ServiceEntity>();
  ASSERT_TRUE(services.has_value());
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ(Report()["version"], services->front().version);
}

// A model's pass brings the device up (disk and board probes, table rebuilds) only when its
// device record is missing: start-up already brought an existing one up to date.
struct BringUpCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  bool record_present;
  std::string_view task;
  bool brought_up;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BringUpCase. Failures then print the case name instead of raw bytes.
void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

class SyncBringUpTest : public SyncTesselTest, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(SyncBringUpTest, RunsOnlyWithoutADeviceRecord) {
  const BringUpCase& c = GetParam();
  rig_.zconfig.mutable_deploy()->set_device_type("crest");
  // A header and one disk line, so a bring-up leaves exactly one disk row.
  runner_.On({"lsblk", "-o", "NAME,SERIAL"}, "NAME SERIAL\nsda WD-1\n");
  Account(/*bind=*/true);
  Service("finish");
  if (c.record_present) Crest();

  SyncTessel(Deps(), c.task);

  size_t probes = 0;
  for (const auto& argv : runner_.argvs()) {
    // The size test comes first, keeping argv[0] and argv[2] within bounds for shorter commands.
    const bool board = argv.size() == 3 && argv[0] == "bash" && argv[2].starts_with("dmidecode");
    // The conditional binds more loosely than ||, so a command counts as one probe if it is either
    // a board probe or the disk listing.
    probes += board || argv == std::vector<std::string>{"lsblk", "-o", "NAME,SERIAL"} ? 1 : 0;
  }
  auto disks = db_->Find<db::DiskEntity>();
  ASSERT_TRUE(disks.has_value());
  auto crests = db_->Find<db::CrestEntity>();
  ASSERT_TRUE(crests.has_value());
  // Holds in all four cases: a missing record is created, and an existing one gains no duplicate.
  ASSERT_EQ(crests->size(), 1u);
  if (c.brought_up) {
    EXPECT_EQ(probes, 5u);  // lsblk and the four board probes
    EXPECT_EQ(disks->size(), 1u);
  } else {
    EXPECT_EQ(probes, 0u);
    EXPECT_TRUE(disks->empty());
  }
  // The pass reports the record it found or created.
  const Json r = Report();
  EXPECT_EQ(r["device_id"], crests->front().device_id);
  EXPECT_EQ(r["task"], c.task);
}

// Crosses both tasks with both record states; the expected outcome follows the record alone, so
// forcing a pass does not trigger a bring-up.
INSTANTIATE_TEST_SUITE_P(
    Passes, SyncBringUpTest,
    ::testing::Values(BringUpCase{"PeriodicWithRecord", true, kSyncPeriodic, false},
                      BringUpCase{"ForcedWithRecord", true, kSyncForce, false},
                      BringUpCase{"PeriodicWithoutRecord", false, kSyncPeriodic, true},
                      BringUpCase{"ForcedWithoutRecord", false, kSyncForce, true}),
    [](const ::testing::TestParamInfo<BringUpCase>& info) { return info.param.name; });

TEST(GetSingleDeviceIdTest, FirstRecordOrItsError) {
  core::ManualClock clock{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch;
  std::unique_ptr<db::Db> db;
  ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock, scratch, db));
  auto none = GetSingleDeviceID(*db);
  ASSERT_FALSE(none.has_value());
  // An empty table gives an error rather than an empty id, and its wording is pinned here.
  EXPECT_EQ(none.error().message, "no records found in CrestEntity");
  db::CrestEntity c;
  c.device_id = "dev-1";
  ASSERT_TRUE(db->Create(c).has_value());
  EXPECT_EQ(GetSingleDeviceID(*db), "dev-1");
}

}  // namespace
}  // namespace keelbox::jobs
