/*
 * Checks what InitCrestDb records about a device at start-up, and how free space and a peer id are
 * derived from that record. The fixture replaces the surroundings with scripted commands, a fixed
 * list of interfaces, a manual clock and a scratch SQLite database. Run performs one start; tests
 * change an input and call it again to act out a restart, then read the tables. Tests that loop
 * over cases call SetUp again to begin each case with an empty database.
 */
#include "device/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/config.h"
#include "fakes/fake_runner.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

namespace fs = std::filesystem;
using core::InterfaceAddr;
using core::NetInterface;
using fakes::FakeRunner;

// Ends in the middle of an octet: kMakerMac continues it with "a:01", while kOtherMac does not
// begin with it.
constexpr const char* kMakerPrefix = "3c:6a:2c:10:4";
constexpr const char* kMakerMac = "3c:6a:2c:10:4a:01";
constexpr const char* kOtherMac = "b8:27:eb:00:11:22";

NetInterface Iface(const char* name, std::string mac, std::vector<InterfaceAddr> addrs) {
  NetInterface n;
  n.name = name;
  n.up = true;
  n.running = true;
  n.mac = std::move(mac);
  n.addrs = std::move(addrs);
  return n;
}

NetInterface Loopback() {
  NetInterface n = Iface("lo", "", {{"127.0.0.1", 8, "255.0.0.0", false}});
  n.loopback = true;
  return n;
}

// Up, with a MAC and an address like a real card, so when it is left out that is not for want of
// either.
NetInterface Docker() {
  return Iface("docker0", "02:42:ac:11:00:01", {{"172.17.0.1", 16, "", false}});
}

NetInterface Eth(std::string mac, const char* ip = "192.168.1.20") {
  return Iface("eth0", std::move(mac), {{ip, 24, "255.255.255.0", false}});
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // Tests also call this themselves. It renews the database, configuration, network, maker prefix
  // and scripted answers, but not the clock or the runner object, so anything a test changes must
  // be set after it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    env_.mac_prefix = kMakerPrefix;
    fs::create_directories(scratch_->paths().Resolve("/data"));
    Config("crest");
    runner_.OnBash("dmidecode -s system-manufacturer", "ACME\n");
    runner_.OnBash("dmidecode -s baseboard-product-name", "B450M\n");
    runner_.OnBash("dmidecode --type system | awk -F': ' '/Product Name/ { print $2 }'",
                   "Crest One\n");
    runner_.OnBash("dmidecode -s system-uuid", "4c4c4544-0035-3010-8052-b4c04f4e3432\n");
    runner_.On({"uname", "-a"}, "Linux crest 6.1.0-18-amd64 x86_64 GNU/Linux\n");
    // The partition sda1 has no serial and must not become a disk row; sda and sdb must.
    runner_.On({"lsblk", "-o", "NAME,SERIAL"}, "NAME SERIAL\nsda WD-1\n├─sda1\nsdb ST-2\n");
    Network({Loopback(), Eth(kMakerMac)});
  }

  // deviceType "" gives a "tessel" device; anything else is taken as deploy.device_type with
  // no order file present.
  void Config(const std::string& device_type, const std::string& extra = "") {
    std::string json = device_type.empty()
                           ? R"({"pathConfig": {"deviceType": ""},)"
                           : R"({"pathConfig": {"deviceType": "/etc/keelbox/order_id"},)";
    // The types expected on default buckets: "t20" on the first row added, "t30" on the others.
    json += R"("deploy": {"deviceType": ")" + device_type + R"(", "typ20": "t20", "typ30": "t30"})";
    // extra holds complete JSON members without a leading comma, as the comma is added here.
    if (!extra.empty()) json += "," + extra;
    json += "}";
    auto z = core::ParseCfgConfigText(json);
    ASSERT_TRUE(z.has_value()) << z.error().message;
    zconfig_ = std::move(*z);
  }
  void Network(std::vector<NetInterface> list) {
    net_ = std::make_unique<core::FixedNetInterfaces>(std::move(list));
  }
  // Built anew for each call, because Network and Config replace the objects behind net_ and
  // zconfig_. Both must have been set before.
  DeviceDeps Deps() {
    return {{scratch_->paths(), clock_, runner_, *net_, http_, env_}, *db_, *zconfig_};
  }
  void Run() { InitCrestDb(Deps()); }

  // Expects exactly one row, so a repeated start has to update the record and not add a second
  // one.
  db::CrestEntity Crest() {
    auto rows = db_->Find<db::CrestEntity>();
    EXPECT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
    // EXPECT lets the test go on, so an empty table yields a default entity instead of reading a
    // first row that is not there.
    return rows->empty() ? db::CrestEntity{} : rows->front();
  }
  template <class E>
  std::vector<E> All() {
    return *db_->Find<E>();
  }
  void AddBuckets(int n) {
    for (int i = 0; i < n; ++i) {
      db::StorageAccessInfoEntity row;
      row.bucket = "existing" + std::to_string(i);
      ASSERT_TRUE(db_->Create(row).has_value());
    }
  }
  // The presence of an account is what makes the device claimed, after which its name no longer
  // changes.
  void AddAccount() {
    db::AccountEntity account;
    account.username = "owner";
    ASSERT_TRUE(db_->Create(account).has_value());
  }

  core::ManualClock clock_{db::testing::TestEpoch()};
  // Declared before db_, so on destruction the Db closes before its directory is removed.
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  std::unique_ptr<proto::ZConfig> zconfig_;
  FakeRunner runner_;
  std::unique_ptr<core::NetInterfaces> net_;
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
};

TEST_F(DeviceIdentityTest, NewRecordHoldsTheProbedHardware) {
  Run();
  const auto crest = Crest();
  EXPECT_EQ(crest.device_type, "crest");
  EXPECT_EQ(crest.device_id, kMakerMac);
  EXPECT_EQ(crest.mac_address, kMakerMac);
  EXPECT_EQ(crest.ipaddress, "192.168.1.20");
  EXPECT_FALSE(crest.is_diy);
  EXPECT_EQ(crest.device, "tessel");
  EXPECT_EQ(crest.username, "root");
  EXPECT_EQ(crest.status, 1);
  EXPECT_EQ(crest.manufacturer, "ACME");
  EXPECT_EQ(crest.baseboard, "B450M");
  EXPECT_EQ(crest.product_name, "Crest One");
  EXPECT_EQ(crest.baseboard_uuid, "4c4c4544-0035-3010-8052-b4c04f4e3432");
  EXPECT_EQ(crest.os, "Linux crest 6.1.0-18-amd64 x86_64 GNU/Linux");
  EXPECT_FALSE(crest.hostname.empty());
  // The last five characters are random, so only the pattern can be compared.
  EXPECT_THAT(crest.device_name, ::testing::MatchesRegex("tessel_crest_[0-9a-zA-Z]{5}"));
  EXPECT_EQ(crest.init_device_name, crest.device_name);
  // The sizes are measured on the machine running the test, so the exact figures cannot be known
  // here, only their form.
  const std::regex two_decimals(R"(\d+\.\d\d)");
  EXPECT_TRUE(std::regex_match(crest.system_disk_size, two_decimals)) << crest.system_disk_size;
  EXPECT_TRUE(std::regex_match(crest.data_disk_size, two_decimals)) << crest.data_disk_size;
  EXPECT_NE(crest.system_disk_size, "0.00");

  const auto nets = All<db::NetEntity>();
  // Two interfaces were given; the loopback one gets no row.
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].mac_address, kMakerMac);
  EXPECT_EQ(nets[0].ip_address, "192.168.1.20");
  EXPECT_EQ(nets[0].subnet_mask, "ffffff00");
  EXPECT_EQ(nets[0].interface_name, "eth0");
  const auto disks = All<db::DiskEntity>();
  ASSERT_EQ(disks.size(), 2u);
  std::set<std::pair<std::string, std::string>> got;
  // Collected in a set so that the order of the disk rows does not matter.
  for (const auto& d : disks) got.insert({d.disk_name, d.sn});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"sda", "WD-1"}, {"sdb", "ST-2"}}));
}

TEST_F(DeviceIdentityTest, FailedProbesAreStoredEmptyAndSizesAsZero) {
  fs::remove_all(scratch_->paths().Resolve("/data"));
  // Scripting a command again replaces the answer given in SetUp. A non-zero exit status makes the
  // probe count as failed.
  runner_.OnBash("dmidecode -s system-manufacturer", "", 1);
  runner_.On({"uname", "-a"}, "", 1);
  runner_.On({"lsblk", "-o", "NAME,SERIAL"}, "", 1);
  Network({Loopback()});
  Run();
  const auto crest = Crest();
  EXPECT_EQ(crest.manufacturer, "");
  EXPECT_EQ(crest.os, "");
  EXPECT_EQ(crest.system_disk_size, "0.00");
  EXPECT_EQ(crest.data_disk_size, "0.00");
  EXPECT_EQ(crest.ipaddress, "");
  EXPECT_EQ(crest.device_id, "");  // a "crest" without a MAC waits for a later start
  EXPECT_TRUE(All<db::DiskEntity>().empty());
}

// A "crestio" with two rows still gets its three buckets, while a "crest" gets two when the table
// is empty and none when it already has two. The configured paths replace the default names only
// for "s3" in lower case; "S3" keeps the defaults.
TEST_F(DeviceIdentityTest, DefaultBuckets) {
  struct Case {
    const char* name;
    const char* type;
    const char* mpd;  // mpdSerJson section
    int existing;
    std::vector<std::string> added;  // bucket names of the rows added
  } cases[] = {
      {"crestio with two rows", "crestio", "", 2, {"mybucket", "sharebucket1", "sharebucket2"}},
      {"crest with two rows", "crest", "", 2, {}},
      {"crest without rows", "crest", "", 0, {"mybucket", "sharebucket1"}},
      {"upper-case S3",
       "crest",
       R"("mpdSerJson": {"default_miner_protocol": "S3", "default_miner_path1": "p1",
          "default_miner_path2": "p2", "default_miner_path3": "p3"})",
       0,
       {"mybucket", "sharebucket1"}},
      {"s3",
       "crestio",
       R"("mpdSerJson": {"default_miner_protocol": "s3", "default_miner_path1": "p1",
          "default_miner_path2": "p2", "default_miner_path3": "p3"})",
       1,
       {"p1", "p2", "p3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Config has to come after SetUp, which puts the plain "crest" configuration back.
    SetUp();
    Config(c.type, c.mpd);
    AddBuckets(c.existing);
    Run();
    auto rows = All<db::StorageAccessInfoEntity>();
    ASSERT_EQ(rows.size(), c.existing + c.added.size());
    std::set<std::string> tokens;
    for (size_t i = 0; i < c.added.size(); ++i) {
      // Relies on Find returning rows in the order of insertion. With two existing rows, the added
      // ones start at index 2.
      const auto& row = rows[c.existing + i];
      EXPECT_EQ(row.bucket, c.added[i]);
      EXPECT_EQ(row.typ, i == 0 ? "t20" : "t30");
      EXPECT_EQ(row.s_type, c.type);
      EXPECT_THAT(row.access_key, ::testing::MatchesRegex("[0-9a-zA-Z]{12}"));
      EXPECT_THAT(row.secret_key, ::testing::MatchesRegex("[0-9a-zA-Z]{18}"));
      EXPECT_THAT(row.token_key, ::testing::MatchesRegex("[0-9a-zA-Z]{18}"));
      // The rows added in one start share an access key and a secret key, while each has its own
      // token; the size of the set below proves the latter.
      EXPECT_EQ(row.access_key, rows[c.existing].access_key);
      EXPECT_EQ(row.secret_key, rows[c.existing].secret_key);
      tokens.insert(row.token_key);
    }
    EXPECT_EQ(tokens.size(), c.added.size());
  }
}

// With loopback and Docker left out, no MAC remains that could carry the maker's prefix, so both
// types count as is_diy.
TEST_F(DeviceIdentityTest, OnlyLoopbackAndDockerMeansSelfBuilt) {
  for (const char* type : {"crest", "crestio"}) {
    SCOPED_TRACE(type);
    SetUp();
    Config(type);
    Network({Loopback(), Docker()});
    Run();
    EXPECT_TRUE(All<db::NetEntity>().empty());
    EXPECT_TRUE(Crest().is_diy);
  }
}

// One matching MAC on any interface is enough, even the second. An empty prefix matches nothing,
// although as plain text it begins every MAC.
TEST_F(DeviceIdentityTest, HardwareClassFollowsTheMakersPrefix) {
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<NetInterface> net;
    bool is_diy;
  } cases[] = {
      {"maker's MAC", kMakerPrefix, {Eth(kMakerMac)}, false},
      {"maker's MAC on a second interface",
       kMakerPrefix,
       {Eth(kOtherMac), Iface("wlan0", kMakerMac, {{"10.0.0.5", 24, "", false}})},
       false},
      {"other MAC", kMakerPrefix, {Eth(kOtherMac)}, true},
      {"no maker prefix configured", "", {Eth(kMakerMac)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which sets kMakerPrefix again.
    env_.mac_prefix = c.prefix;
    Network(c.net);
    Run();
    EXPECT_EQ(Crest().is_diy, c.is_diy);
  }
}

TEST_F(DeviceIdentityTest, NetAndDiskTablesAreRebuiltFromScratch) {
  Run();
  db::NetEntity stale;
  stale.interface_name = "eth9";
  ASSERT_TRUE(db_->Create(stale).has_value());
  ASSERT_TRUE(db_->Delete<db::NetEntity>("interface_name = ?", {"eth9"}).has_value());
  Network({Loopback(), Eth(kOtherMac, "10.9.9.9")});
  runner_.On({"lsblk", "-o", "NAME,SERIAL"}, "NAME SERIAL\nnvme0n1 S4EW\n");
  Run();
  // Counted with plain SQL on the table, so a row that was only marked as deleted would be counted
  // too. The result 1 means that neither eth9 nor the first start's eth0 row is left.
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM net_info"), "1");
  EXPECT_EQ(scratch_->Text("SELECT ip_address FROM net_info"), "10.9.9.9");
  EXPECT_EQ(scratch_->Text("SELECT COUNT(*) FROM disk_info"), "1");
  EXPECT_EQ(scratch_->Text("SELECT sn FROM disk_info"), "S4EW");
}

// Without a board uuid the id is "crestio" and 42 random characters. It is kept from start to
// start and gives way only once a uuid can be read.
TEST_F(DeviceIdentityTest, CrestioWithoutBoardUuidKeepsItsRandomIdUntilAUuidAppears) {
  Config("crestio");
  runner_.OnBash("dmidecode -s system-uuid", "", 1);
  Run();
  const std::string id = Crest().device_id;
  EXPECT_THAT(id, ::testing::MatchesRegex("crestio[0-9a-zA-Z]{42}"));
  EXPECT_EQ(Crest().baseboard_uuid, "");

  // The probe still fails, so a newly drawn id would show up as a difference here.
  Run();
  EXPECT_EQ(Crest().device_id, id);

  // The blanks around the uuid must be trimmed before it becomes the id.
  runner_.OnBash("dmidecode -s system-uuid", "  03000200-0400-0500-0006-000700080009 \n");
  Run();
  EXPECT_EQ(Crest().device_id, "03000200-0400-0500-0006-000700080009");
  EXPECT_EQ(Crest().baseboard_uuid, "03000200-0400-0500-0006-000700080009");
}

// The uuid scripted in SetUp ends in a line feed, which must not reach the id.
TEST_F(DeviceIdentityTest, NewCrestioTakesTheBoardUuid) {
  Config("crestio");
  Run();
  EXPECT_EQ(Crest().device_id, "4c4c4544-0035-3010-8052-b4c04f4e3432");
}

// The id is "3a" and 42 random characters, 44 in all, and is tied to no hardware.
TEST_F(DeviceIdentityTest, TesselIdIsRandomAndSurvivesRestarts) {
  Config("");
  Run();
  const auto first = Crest();
  EXPECT_EQ(first.device_type, "tessel");
  EXPECT_THAT(first.device_id, ::testing::MatchesRegex("3a[0-9a-zA-Z]{42}"));
  EXPECT_FALSE(first.is_diy);

  // A new MAC and a new board uuid would change the id of the other types; here only mac_address
  // follows.
  Network({Loopback(), Eth(kOtherMac, "10.0.0.2")});
  runner_.OnBash("dmidecode -s system-uuid", "ffffffff-0000-0000-0000-000000000000\n");
  Run();
  const auto second = Crest();
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_FALSE(second.is_diy);
  EXPECT_EQ(second.mac_address, kOtherMac);
}

TEST_F(DeviceIdentityTest, CrestIdFollowsTheMac) {
  Run();
  EXPECT_EQ(Crest().device_id, kMakerMac);
  // This MAC lacks the maker's prefix, so is_diy changes along with the id: the hardware class is
  // worked out again at each start.
  Network({Loopback(), Eth(kOtherMac, "10.0.0.3")});
  Run();
  const auto crest = Crest();
  EXPECT_EQ(crest.device_id, kOtherMac);
  EXPECT_EQ(crest.mac_address, kOtherMac);
  EXPECT_EQ(crest.ipaddress, "10.0.0.3");
  EXPECT_TRUE(crest.is_diy);
}

TEST_F(DeviceIdentityTest, UnclaimedDeviceGetsAFreshNameAtEveryStart) {
  Run();
  const std::string first = Crest().device_name;
  Run();
  const auto second = Crest();
  // Drawn evenly from 62 characters, two suffixes of five agree about once in 916 million times,
  // so equal names mean that none was drawn.
  EXPECT_NE(second.device_name, first);
  EXPECT_EQ(second.init_device_name, second.device_name);

  // From here on the device is claimed, and a further start must leave both names as they are.
  AddAccount();
  Run();
  EXPECT_EQ(Crest().device_name, second.device_name);
  EXPECT_EQ(Crest().init_device_name, second.device_name);
}

TEST_F(DeviceIdentityTest, UnchangedRecordIsNotRewritten) {
  // Without an account the start would draw a new name and so change the record each time.
  AddAccount();
  Run();
  const auto before = Crest();
  // Time has to move, or a rewrite would store the same updated_at and go unnoticed.
  clock_.Advance(std::chrono::hours(1));
  Run();
  EXPECT_EQ(Crest().updated_at, before.updated_at);
}

// Adds the two sources of the total size that GetTesselSpace works from: data_disk_size in the
// stored record and, when that is empty, the size df reports for the root file system.
class TesselSpaceTest : public DeviceIdentityTest {
 protected:
  void Record(const std::string& type, const std::string& data_disk_size) {
    db::CrestEntity crest;
    crest.device_type = type;
    crest.data_disk_size = data_disk_size;
    ASSERT_TRUE(db_->Create(crest).has_value());
  }
  void RootSize(const std::string& size) {
    // The path is the resolved one inside the scratch directory, because the argument list has to
    // match exactly. Only the Size column varies between cases.
    runner_.On(
        {"df", "-h", scratch_->paths().Resolve("/")},
        "Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 " + size + " 33G 61G 36% /\n");
  }
};

// Sizes from 126G up count as 130 in these cases, 125G and 78G as 80, and smaller ones as they
// are. The 20 of default_sys_size, the space and the total then come off, each as a whole number:
// 10.5 counts as 10, and "1.5" cannot be read as one and counts as 0, which leaves 130 - 20 = 110.
TEST_F(TesselSpaceTest, RootFileSystemSizeClampedWhenNoDataDisk) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    const char* root;
    const char* space;
    double total;
    int64_t want_gib;
  } cases[] = {
      {"140G", "30", 10.5, 70},   // 130 - 20 - 30 - 10
      {"126G", "0", 0, 110},      // 130 - 20
      {"125G", "0", 0, 60},       // 80 - 20
      {"78G", "0", 0, 60},        // 80 - 20
      {"77G", "0", 0, 57},        // as it is
      {"30G", "20", 0, -10},      // negative when there is no room
      {"98T", "x", 0, -20},       // neither size nor space can be read: 0 - 20
      {"140G", "1.5", 0.9, 110},  // whole numbers only
  };
  Config("crest", R"("minerPool": {"default_sys_size": 20})");
  // The empty data disk size is what sends the calculation to df.
  Record("crest", "");
  for (const auto& c : cases) {
    RootSize(c.root);
    auto bytes = GetTesselSpace(Deps(), c.space, c.total);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.want_gib * kGiB) << c.root << " " << c.space << " " << c.total;
  }
}

// Only "crestio" gives up the storage maximum and a further 2 and 1 GiB. For "crest" the 200GB has
// no effect: 200.10 - 0.3 - 0.3 = 199.5. Unlike with df, fractions count here, so 10.5 comes off
// in full, and the result may be negative: 10 - 20 = -10.
TEST_F(TesselSpaceTest, DataDiskSizeInExactDecimals) {
  struct Case {
    const char* type;
    const char* storage_max;
    const char* data;
    const char* space;
    double total;
    int64_t want;
  } cases[] = {
      // (931.51 - 100.25 - 10.5 - 200 - 2 - 1) x 2^30, truncated
      {"crestio", "200GB", "931.51", "100.25", 10.5, 663314749194},
      // an unreadable storage maximum counts as 100
      {"crestio", "lots", "931.51", "100.25", 10.5, 770688931594},
      // 199.5 x 2^30 exactly; binary fractions would give one byte less
      {"crest", "200GB", "200.10", "0.3", 0.3, 214211493888},
      {"crest", "", "100", "0", 0, int64_t{100} << 30},
      {"crest", "", "10", "20", 0, -(int64_t{10} << 30)},
  };
  for (const auto& c : cases) {
    // Gives each case an empty database, so that the record written below is the only one.
    SetUp();
    Config(c.type, std::string(R"("mpdSerJson": {"storageMax": ")") + c.storage_max + "\"}");
    Record(c.type, c.data);
    auto bytes = GetTesselSpace(Deps(), c.space, c.total);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.want) << c.type << " " << c.storage_max << " " << c.data;
  }
  // SetUp only scripts answers and the runner is kept across the loop, so the zero covers all the
  // cases.
  EXPECT_EQ(runner_.calls().size(), 0u);  // df is not needed
}

// SetUp stores no device record; that takes Run or Record, and neither is called here.
TEST_F(TesselSpaceTest, WithoutDeviceRecordIsAnError) {
  EXPECT_FALSE(GetTesselSpace(Deps(), "0", 0).has_value());
}

TEST_F(DeviceIdentityTest, PeerIdByDeviceId) {
  db::CrestEntity crest;
  crest.device_id = "dev-1";
  crest.peer_id = "12D3KooWPeer";
  ASSERT_TRUE(db_->Create(crest).has_value());
  EXPECT_EQ(GetPeerIdByDeviceId(*db_, "dev-1").value(), "12D3KooWPeer");
  // An unknown id must be an error that names it, not an empty peer id.
  auto missing = GetPeerIdByDeviceId(*db_, "dev-2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no record found for DeviceId: dev-2");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace keelbox::device
