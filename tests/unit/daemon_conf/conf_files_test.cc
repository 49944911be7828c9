/*
 * Exercises the functions that rewrite the configuration files of the storage daemon, the pin
 * service and CBS, against a scratch directory tree, an SQLite database, a manual clock and fakes
 * for commands, HTTP and logging. A case puts a file in place, adjusts the configuration or
 * database rows, passes Deps to the function under test, then compares the resulting file with a
 * golden one or with expected members. It also checks the log, both for the messages that must
 * appear and for keys and tokens that must not. Table-driven cases call SetUp again for each row.
 * When the configuration changes, Reload must come before Deps.
 */
#include "daemon_conf/conf_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "appliance/service_ops.h"
#include "core/config.h"
#include "fakes/fake_runner.h"
#include "fakes/log_capture.h"
#include "fakes/scripted_http.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::daemon_conf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::Exited;
using fakes::FakeRunner;
using fakes::LogCapture;
using fakes::ScriptedHttp;
using fakes::Unscripted;

// These are paths as the device names them; the fixture maps them into the scratch tree.
// BaseConfig repeats both, so change them together.
constexpr const char* kMpdPath = "/data/mpd/config/config.json";
constexpr const char* kPinPath = "/data/pin_service/config/config.toml";

// A file that cannot be opened gives an empty string rather than a failure, so a comparison of two
// missing files would pass.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string GoldenPath(const std::string& name) {
  return std::string(KEELBOX_GOLDEN_DIR) + "/" + name;
}

// Compares with the golden file byte for byte; KEELBOX_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& actual, const std::string& name) {
  // Only the presence of the variable is tested, so even an empty value rewrites the file and
  // skips the comparison. Cases that call ReadAll on a golden file directly still compare or load
  // it in that mode.
  if (std::getenv("KEELBOX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadAll(GoldenPath(name))) << "golden " << name;
}

// The device configuration of the tests, in the device's JSON form.
Json BaseConfig() {
  // The values are built afresh on each call, so a case may change its copy freely. The broker is
  // off here, which keeps wallet rows out of the share entry until a case turns it on. The miner
  // size is a text in bytes: 214748364800 is 200 times 2^30.
  return Json::parse(R"({
    "space": {"selfId": "space-self", "rentId": "space-rent", "rent2Id": "space-rent2"},
    "pinSerToml": {"path": "/data/pin_service/config/config.toml", "ownerId": "owner-7",
                   "bindAddress": "0.0.0.0:9021", "peopleId": "people-3", "supportCyfs": true,
                   "zorviEndpoint": "127.0.0.1:9020", "mountPoint": "/data/pin_service/mnt",
                   "serverTls": false, "timeout": 30},
    "mpdSerJson": {"path": "/data/mpd/config/config.json", "mountPoint": "/data/mpd/vfs",
                   "dbPath": "/data/mpd/db", "defaultMinerId1": "miner-1",
                   "defaultMinerId2": "miner-2", "defaultMinerId3": "miner-3",
                   "defaultMinerProtocol": "s3", "defaultMinerPath1": "bucket0",
                   "defaultMinerPath2": "sharebucket1", "defaultMinerPath3": "sharebucket2",
                   "defaultMinerAddr": "127.0.0.1:9000", "defaultMinerSize": "214748364800",
                   "apiAddr": "/ip4/127.0.0.1/tcp/5001", "httpAddr": "127.0.0.1:8080",
                   "apiProxyAddr": "127.0.0.1:5002", "verfiyToken": true,
                   "cyfsAddr": "127.0.0.1:1318", "ipfsAddr": "127.0.0.1:5001",
                   "ipfsNodePath": "/data/ipfs", "storageMax": "100GB", "supportTLS": true,
                   "enableCache": false, "cacheSize": "10GB", "cacheName": "mpd-cache",
                   "cacheMaxObjectSize": "1GB", "wStreamUrl": "ws://127.0.0.1:8081/stream",
                   "socketServer": "127.0.0.1:8082", "downloadsPath": "/data/downloads"},
    "deploy": {"deviceType": "crestio", "isVault": true},
    "broker": {"enable": false, "mqttPort": "1883"}
  })");
}

// Owns everything that a ConfFiles is built from, together with the records of what the code under
// test did. Helpers that take a path expect the device's form and map it through Real.
class ConfFilesTest : public ::testing::Test {
 protected:
  // Runs before each test and again by hand inside table loops, so state that a row changes has to
  // be restored here. The runner, the clock and the lock are not reset and carry over from row to
  // row.
  void SetUp() override {
    // Destroys the old capture before the next is built. With the assignment alone, the new one
    // would be constructed first and the old one's destructor would run last.
    log_.reset();
    log_ = std::make_unique<LogCapture>(clock_);
    // A fatal assertion inside a helper returns only from that helper; the macro makes SetUp stop
    // as well instead of going on without a database.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    config_ = BaseConfig();
    env_ = core::EnvSettings{};
    env_.home = "/root";
    env_.cloud_multiaddrs = {"/ip4/198.51.100.7/tcp/4001/p2p/cloud-node-a",
                             "/ip4/198.51.100.8/tcp/4001/p2p/cloud-node-b"};
    env_.overlay_peer1_id = "peer-one";
    env_.overlay_peer1_pubkey = "pubkey-one=";
    env_.overlay_peer2_id = "peer-two";
    env_.overlay_peer2_pubkey = "pubkey-two=";
    env_.cbs_gateway_host = "cbs.example.net";
    // This is a successful answer holding an empty address, not a failure; cases that need an
    // error assign one.
    hc_ip_answer_ = "";
    hc_ip_asked_.clear();
    Reload();
  }

  // Sends the edited JSON through the real parser, so the cases use the configuration as the
  // program would read it. A change to config_ has no effect until this runs, and Deps passes
  // *zconfig_, so build Deps afterwards.
  void Reload() {
    auto z = core::ParseCfgConfigText(config_.dump());
    ASSERT_TRUE(z.has_value()) << z.error().message;
    zconfig_ = std::move(*z);
  }

  ConfFiles Deps() {
    // The lock is the fixture's own mutex, which cannot be copied, so each ConfFiles made here
    // shares it. The callback captures the fixture and stands in for address allocation, so the
    // result must not outlive the test.
    return ConfFiles{
        appliance::BoxContext{{paths(), clock_, runner_, net_, http_, env_}, *zconfig_}, *db_,
        mpd_conf_lock_, [this](std::string_view device_id) -> Result<std::string> {
          // Recorded before the answer is looked at, so a failed allocation still counts as asked.
          hc_ip_asked_.emplace_back(device_id);
          if (!hc_ip_answer_) return std::unexpected(hc_ip_answer_.error());
          return *hc_ip_answer_;
        }};
  }

  const core::Paths& paths() const { return scratch_->paths(); }
  // Needed wherever a test touches the file system itself or expects a path in a message or
  // command; the functions under test are given the unmapped path.
  std::string Real(const std::string& path) const { return paths().Resolve(path); }
  // Creates the parent directories too. A case about a missing file in an existing directory has
  // to create the directory itself, and one about a missing directory must not call this for that
  // path.
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(Real(path)).parent_path());
    std::ofstream(Real(path), std::ios::binary) << text;
  }
  std::string Get(const std::string& path) const { return ReadAll(Real(path)); }
  Json GetJson(const std::string& path) const { return Json::parse(Get(path)); }

  // The storage daemon's file as the template leaves it, and as a deployment leaves it.
  void PutTemplate() { Put(kMpdPath, ReadAll(GoldenPath("mpd_config_in.json"))); }
  void PutDeployed() { Put(kMpdPath, ReadAll(GoldenPath("mpd_config_full.json"))); }

  void AddWallet(const std::string& type, const std::string& address, const std::string& pubkey) {
    db::WalletAccountEntity w;
    w.wallet_type = type;
    w.address = address;
    w.pubkey = pubkey;
    ASSERT_TRUE(db_->Create(w).has_value());
  }
  void AddHc(bool bind, const std::string& ip) {
    db::HcEntity hc;
    hc.bind = bind;
    hc.hc_broker = "http://hc.example.net";
    hc.hc_token = "hc-token-1";
    hc.hc_ip_addr = ip;
    hc.user_uuid = "user-uuid-1";
    ASSERT_TRUE(db_->Create(hc).has_value());
  }

  // The texts all differ, so two swapped keys would show in the written file and a leaked one can
  // be found in the log.
  static MpdKeys Keys() {
    return {"access-key-1", "secret-key-1", "owner-key-1", "share-key-1", "share1-key-1"};
  }

  // Time stands at 10:00 UTC on 4 March 2025 unless a test moves it, so a test can work out a
  // backup's name after the call.
  core::ManualClock clock_{std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + 10h};
  std::unique_ptr<LogCapture> log_;  // new for every case
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  Json config_;
  std::unique_ptr<proto::ZConfig> zconfig_;
  core::EnvSettings env_;
  FakeRunner runner_{Unscripted::kSucceeds};
  // Every request fails, so an edit that came to depend on the network would get an error here
  // instead of reaching out.
  ScriptedHttp http_{[](const core::HttpRequest&) -> Result<core::HttpResponse> {
    return Fail(ErrorKind::kUnavailable, "no network in unit tests");
  }};
  core::FixedNetInterfaces net_{{}};
  std::mutex mpd_conf_lock_;
  Result<std::string> hc_ip_answer_;
  std::vector<std::string> hc_ip_asked_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // st_mode also carries the file type; the mask keeps the permission, set-id and sticky bits. A
  // regular file with mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// ---- full rewrite ----

TEST_F(ConfFilesTest, FullRewriteReplacesTheDaemonsEntriesAndKeepsTheRest) {
  PutTemplate();
  ::chmod(Real(kMpdPath).c_str(), 0644);
  // With empty source and target the edit reads and writes the daemon's own file. The size is 50
  // times 2^30 bytes. The mode was loosened to 0644 just before, so the 0600 check shows that the
  // rewrite tightens an existing file.
  auto st = UpdateMpdConf(Deps(), "", "", Keys(), 53687091200);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ExpectGolden(Get(kMpdPath), "mpd_config_full.json");
  EXPECT_EQ(ModeOf(Real(kMpdPath)), 0600u) << "the file holds keys: the owner's alone";
  EXPECT_TRUE(log_->Has("INFO", "Update mpd config successful"));
  for (const auto& key : {"access-key-1", "secret-key-1", "owner-key-1", "share-key-1"}) {
    EXPECT_FALSE(log_->Mentions(key)) << key;
  }
}

TEST_F(ConfFilesTest, FullRewriteReadsTheSourceAndWritesTheTarget) {
  Put("/opt/templates/config.json", ReadAll(GoldenPath("mpd_config_in.json")));
  // Only the target's directory is made, not the target itself, so the call has to take its input
  // from the source and create the file. The source must come out unchanged.
  fs::create_directories(fs::path(Real(kMpdPath)).parent_path());
  auto st = UpdateMpdConf(Deps(), "/opt/templates/config.json", kMpdPath, Keys(), 53687091200);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(Get("/opt/templates/config.json"), ReadAll(GoldenPath("mpd_config_in.json")));
  EXPECT_EQ(Get(kMpdPath), ReadAll(GoldenPath("mpd_config_full.json")));
}

TEST_F(ConfFilesTest, ShareEntryCarriesTheWalletOnlyWithTheBrokerEnabled) {
  // The wallet's key is used only if the broker is on, the type is "eth" and both address and
  // public key are non-empty; each other row breaks one of these and falls back to the share key
  // from Keys. In the "wallet" row the key path joins the home "/root", ".keystore" and the
  // address into "/root/.keystore/0xAbC1.json".
  struct Case {
    const char* name;
    bool broker;
    const char* wallet_type;  // nullptr: no wallet row
    const char* address;
    const char* pubkey;
    const char* want_key;
    const char* want_key_path;  // nullptr: no "keyPath"
  } cases[] = {
      {"no wallet", true, nullptr, "", "", "share-key-1", nullptr},
      {"broker off", false, "eth", "0xAbC1", "04ff01", "share-key-1", nullptr},
      {"wallet", true, "eth", "0xAbC1", "04ff01", "04ff01", "/root/.keystore/0xAbC1.json"},
      {"no public key", true, "eth", "0xAbC1", "", "share-key-1", nullptr},
      {"no address", true, "eth", "", "04ff01", "share-key-1", nullptr},
      {"other wallet type", true, "btc", "0xAbC1", "04ff01", "share-key-1", nullptr},
  };
  for (const auto& c : cases) {
    SetUp();
    config_["broker"]["enable"] = c.broker;
    Reload();
    if (c.wallet_type != nullptr) AddWallet(c.wallet_type, c.address, c.pubkey);
    PutTemplate();  // its share entry has an old "keyPath"
    ASSERT_TRUE(UpdateMpdConf(Deps(), "", "", Keys(), 1).has_value()) << c.name;
    const Json share = GetJson(kMpdPath)["auth"]["share"];
    EXPECT_EQ(share["id"], "miner-2") << c.name;
    EXPECT_EQ(share["key"], c.want_key) << c.name;
    if (c.want_key_path == nullptr) {
      // Two members means just "id" and "key", which proves that the template's old "keyPath" was
      // removed and not merely left stale.
      EXPECT_EQ(share.size(), 2u) << c.name << ": " << share.dump();
    } else {
      EXPECT_EQ(share["keyPath"], c.want_key_path) << c.name;
    }
    EXPECT_FALSE(log_->Mentions("04ff01")) << c.name;
  }
}

TEST_F(ConfFilesTest, OnlyCrestModelsGetADeviceType) {
  // Both crest models are written under the one name "crest"; for other models, and for an empty
  // one, the member must be absent rather than empty.
  struct Case {
    const char* device_type;
    const char* want;  // nullptr: no "deviceType"
  } cases[] = {{"crest", "crest"}, {"crestio", "crest"}, {"tessel", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    SetUp();
    config_["deploy"]["deviceType"] = c.device_type;
    Reload();
    PutTemplate();
    ASSERT_TRUE(UpdateMpdConf(Deps(), "", "", Keys(), 1).has_value());
    const Json server = GetJson(kMpdPath)["server"];
    if (c.want == nullptr) {
      EXPECT_FALSE(server.contains("deviceType")) << c.device_type;
    } else {
      EXPECT_EQ(server["deviceType"], c.want) << c.device_type;
    }
  }
}

TEST_F(ConfFilesTest, AFileThatCannotBeEditedStaysByteForByte) {
  // A section of the wrong type, such as an array for "auth", is reported as missing and logged at
  // INFO. Text that does not parse, or whose top level is not an object, is logged at ERROR.
  struct Case {
    const char* text;
    const char* level;
    const char* message;
  } cases[] = {
      {R"({"auth": [], "fs": {}, "db": {}})", "INFO",
       "invalid JSON structure: missing 'auth' section"},
      {R"({"auth": {}, "db": {}})", "INFO", "invalid JSON structure: missing 'fs' section"},
      {R"({"auth": {}, "fs": {}, "db": "x"})", "INFO",
       "invalid JSON structure: missing 'db' section"},
      {R"({"auth": {}, "fs": {},)", "ERROR", "update mpd service conf error is :"},
      {R"([1, 2])", "ERROR",
       "update mpd service conf error is :the configuration is a JSON array, not an object"},
  };
  for (const auto& c : cases) {
    SetUp();
    Put(kMpdPath, c.text);
    auto st = UpdateMpdConf(Deps(), "", "", Keys(), 1);
    EXPECT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(Get(kMpdPath), c.text);
    bool logged = false;
    for (const auto& line : log_->Lines()) {
      // A captured line begins with its level and a space, so matching at position 0 checks level
      // and message together while leaving room for the parser's own detail at the end.
      logged = logged || line.rfind(std::string(c.level) + " " + c.message, 0) == 0;
    }
    EXPECT_TRUE(logged) << c.text;
    EXPECT_FALSE(log_->Has("INFO", "Update mpd config successful")) << c.text;
  }
}

TEST_F(ConfFilesTest, AMissingFileIsAnErrorForEveryJsonEdit) {
  // The expected message holds the mapped scratch path. The first three edits return it as it is,
  // while UpdateShare puts its own words in front.
  const std::string missing = "open " + Real(kMpdPath) + ": no such file or directory";
  EXPECT_EQ(UpdateMpdConf(Deps(), "", "", Keys(), 1).error().message, missing);
  EXPECT_EQ(UpdateMpdMinerConf(Deps(), "", "", 1, 1, "", "b").error().message, missing);
  EXPECT_EQ(UpdateMpd(Deps(), "device-42").error().message, missing);
  EXPECT_EQ(UpdateShare(Deps(), "04ff", "0xA").error().message,
            "error reading config file: " + missing);
  EXPECT_TRUE(log_->Has("ERROR", "update mpd service conf error is :" + missing));
  EXPECT_TRUE(log_->Has("ERROR", "Failed to update Wireguard config: " + missing));
  EXPECT_FALSE(fs::exists(Real(kMpdPath)));
}

// ---- miner sizes ----

TEST_F(ConfFilesTest, SpaceUpdateSizesTheBucketInGibibytesAndBacksUpFirst) {
  PutDeployed();
  // The text "100" counts units of 2^30 bytes, so the miner whose path is "sharebucket1" gets
  // 107374182400. A first size of 0 leaves the first miner alone, and an empty storage maximum
  // falls back to the configured one.
  EXPECT_TRUE(UpdateMinerConf(Deps(), "100", 0, "", "sharebucket1"));
  ExpectGolden(Get(kMpdPath), "mpd_config_sizes.json");
  EXPECT_TRUE(log_->Has("INFO", "defaultSpace is 0,space is 100"));
  // The name depends on the time and the path; since the clock has not moved, the same call gives
  // the name that the backup got. Its content must be the file from before the edit.
  const fs::path backup =
      Real(std::string("/opt/backup/") + appliance::BackupName(clock_.Now(), kMpdPath));
  ASSERT_TRUE(fs::exists(backup)) << backup;
  EXPECT_EQ(ReadAll(backup), ReadAll(GoldenPath("mpd_config_full.json")));
}

TEST_F(ConfFilesTest, SpaceUpdateSizes) {
  // Text that is not a whole number, such as "lots" or "1.5", gives 0, while a negative size
  // becomes 1. The first size is applied before the bucket's: in the "bucket0" row 5000 is
  // overwritten by 1073741824. A bucket that matches no miner changes none, yet the first size and
  // storage maximum still apply.
  struct Case {
    const char* space;
    int64_t first_size;
    const char* storage_max;
    const char* bucket;
    int64_t want_sizes[3];
    const char* want_storage_max;
  } cases[] = {
      {"100", 0, "", "sharebucket1", {53687091200, 107374182400, 214748364800}, "100GB"},
      {"+2", 0, "", "sharebucket2", {53687091200, 214748364800, 2147483648}, "100GB"},
      {"lots", 0, "", "sharebucket1", {53687091200, 0, 214748364800}, "100GB"},
      {"1.5", 0, "", "sharebucket1", {53687091200, 0, 214748364800}, "100GB"},
      {"-3", 0, "", "sharebucket1", {53687091200, 1, 214748364800}, "100GB"},
      {"10", 5000, "2TB", "nosuchbucket", {5000, 214748364800, 214748364800}, "2TB"},
      {"10", -7, "", "nosuchbucket", {1, 214748364800, 214748364800}, "100GB"},
      {"1", 5000, "", "bucket0", {1073741824, 214748364800, 214748364800}, "100GB"},
  };
  for (const auto& c : cases) {
    SetUp();
    PutDeployed();
    ASSERT_TRUE(UpdateMinerConf(Deps(), c.space, c.first_size, c.storage_max, c.bucket)) << c.space;
    const Json conf = GetJson(kMpdPath);
    for (int i = 0; i < 3; ++i) {
      // Compared as floating values so that the check does not depend on which number type the
      // parser picks; these sizes are far below 2^53 and therefore exact.
      EXPECT_EQ(conf["miners"][i]["size"].get<double>(), static_cast<double>(c.want_sizes[i]))
          << c.space << " " << c.bucket << " miner " << i;
    }
    EXPECT_EQ(conf["ipfs"],
              Json({{"ipfsNodePath", "/data/ipfs"}, {"storageMax", c.want_storage_max}}));
  }
}

TEST_F(ConfFilesTest, MinerSizesNeedAnArrayOfObjects) {
  // In the second text the first entry is a valid object and the fault comes only afterwards, so
  // the unchanged file shows that no half-finished edit is written.
  for (const char* text : {R"({"miners": {}})", R"({"miners": [{}, 3]})", R"({"ipfs": {}})"}) {
    SetUp();
    Put(kMpdPath, text);
    EXPECT_FALSE(UpdateMinerConf(Deps(), "1", 1, "", "b")) << text;
    EXPECT_EQ(Get(kMpdPath), text);
  }
}

// ---- overlay network ----

TEST_F(ConfFilesTest, OverlayEntryFromTheHeadControllerRecord) {
  PutDeployed();
  AddHc(true, "10.8.0.5");
  auto st = UpdateMpd(Deps(), "device-42");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ExpectGolden(Get(kMpdPath), "mpd_config_wireguard.json");
  // The bound record already has an address, so no allocation may be requested.
  EXPECT_TRUE(hc_ip_asked_.empty());
  EXPECT_TRUE(log_->Has("INFO", "Start to update mpd config"));
  EXPECT_TRUE(log_->Has("INFO", "Configuration mpd updated successfully!"));
  EXPECT_FALSE(log_->Mentions("hc-token-1"));
}

TEST_F(ConfFilesTest, OverlayEnabledOnlyWithABoundRecordAndAnAddress) {
  struct Case {
    const char* name;
    int record;  // 0: none, 1: bound, 2: unbound
    const char* record_ip;
    Result<std::string> answer;
    bool want_enable;
    const char* want_ipv4;
    bool want_asked;
  } cases[] = {
      {"no record", 0, "", std::string(), false, "", true},
      {"no record, address allocated", 0, "", std::string("10.8.0.9"), false, "10.8.0.9", true},
      {"record with address", 1, "10.8.0.5", std::string("10.8.0.9"), true, "10.8.0.5", false},
      {"record without address", 1, "", std::string("10.8.0.9"), true, "10.8.0.9", true},
      {"allocation failed", 1, "", Fail(ErrorKind::kUnavailable, "Ip allocate failed"), false, "",
       true},
      {"unbound record", 2, "10.8.0.5", std::string(), false, "", true},
  };
  for (const auto& c : cases) {
    SetUp();
    PutDeployed();
    if (c.record != 0) AddHc(c.record == 1, c.record_ip);
    hc_ip_answer_ = c.answer;
    // The update succeeds even in the row where allocation fails; the entry is then written as
    // disabled with an empty address.
    ASSERT_TRUE(UpdateMpd(Deps(), "device-42").has_value()) << c.name;
    const Json wg = GetJson(kMpdPath)["wireguard"];
    EXPECT_EQ(wg["enable"], c.want_enable) << c.name;
    EXPECT_EQ(wg["ipv4"], c.want_ipv4) << c.name;
    EXPECT_EQ(hc_ip_asked_,
              c.want_asked ? std::vector<std::string>{"device-42"} : std::vector<std::string>{})
        << c.name;
    // Everything else is written whatever the record.
    EXPECT_EQ(wg["ifaceName"], "tessel1") << c.name;
    EXPECT_EQ(wg["port"], 4789) << c.name;
    EXPECT_EQ(wg["knownPeers"].size(), 2u) << c.name;
    EXPECT_EQ(wg["headMqAdmin"], "") << c.name;
    // Without a bound record there is no host, so only the colon and port remain.
    EXPECT_EQ(wg["headBroker"], c.record == 1 ? "hc.example.net:1883" : ":1883") << c.name;
    EXPECT_EQ(wg["headCtrl"], c.record == 1 ? "http://hc.example.net:9105" : ":9105") << c.name;
  }
}

TEST(UrlHostnameTest, HostPartOfAUrl) {
  // User info, port, path and the brackets of an IPv6 address are dropped. Text without "//" has
  // no host, even if it looks like host and port. A malformed URL, such as one with a non-numeric
  // port, a blank in the host or an open bracket, gives an empty string and not an error.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://hc.example.net", "hc.example.net"},
      {"https://hc.example.net:9105/path?q=1#top", "hc.example.net"},
      {"http://user:pw@10.0.0.1:80", "10.0.0.1"},
      {"http://[fd00::1]:9105", "fd00::1"},
      {"//hc.example.net", "hc.example.net"},
      {"hc.example.net", ""},
      {"10.0.0.1:9105", ""},
      {"localhost:9105", ""},
      {"", ""},
      {"http://hc.example.net:port", ""},
      {"http://hc example.net", ""},
      {"http://[fd00::1", ""},
      {"://hc.example.net", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlHostname(c.url), c.want) << c.url;
}

// ---- wallet share key ----

TEST_F(ConfFilesTest, WalletShareKeyKeepsTheOtherShareMembers) {
  // Besides the key, the share entry has an id and a foreign member, and the file has a large
  // number outside it, so the golden comparison shows what the edit does to content that it does
  // not own.
  Put(kMpdPath, R"({"auth": {"share": {"id": "miner-2", "key": "share-key-1", "note": 7}},)"
                R"( "miners": [], "size": 107374182400})");
  auto st = UpdateShare(Deps(), "04ff01", "0xAbC1");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ExpectGolden(Get(kMpdPath), "mpd_config_share.json");
  EXPECT_TRUE(log_->Mentions("address is 0xAbC1"));
  EXPECT_FALSE(log_->Mentions("04ff01"));
}

TEST_F(ConfFilesTest, WalletShareKeyFailuresAreReturnedNotLogged) {
  struct Case {
    const char* text;
    const char* want_prefix;
  } cases[] = {
      {"{", "error unmarshalling JSON: "},
      {R"({"auth": 1})", "invalid JSON structure: missing 'auth' section"},
      {R"({"auth": {"share": "x"}})", "invalid JSON structure: missing 'share' section"},
  };
  for (const auto& c : cases) {
    SetUp();
    Put(kMpdPath, c.text);
    auto st = UpdateShare(Deps(), "04ff01", "0xAbC1");
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message.rfind(c.want_prefix, 0), 0u) << st.error().message;
    EXPECT_EQ(Get(kMpdPath), c.text);
    // The failure goes back to the caller through the result, so an ERROR line here would mean it
    // was reported twice.
    for (const auto& line : log_->Lines()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
  }
}

TEST_F(ConfFilesTest, ConcurrentEditsAreSerialised) {
  PutDeployed();
  // Both threads use the same ConfFiles and so the same lock. Each edit reads, changes and
  // rewrites the whole file; if two overlapped, one could write back the other's old value or read
  // a half-written file.
  ConfFiles deps = Deps();
  constexpr int kRounds = 20;
  std::thread sizes([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // A size of 0 with an empty bucket name leaves the other miners alone, so this thread
      // changes only the first miner's size, which the other thread never sets.
      ASSERT_TRUE(UpdateMpdMinerConf(deps, "", "", i, 0, "", "").has_value());
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(UpdateShare(deps, "pub-" + std::to_string(i), "0xA").has_value());
  }
  sizes.join();
  const Json conf = GetJson(kMpdPath);
  // Each thread's last write carries 20. Seeing both final values together shows that neither
  // thread's last edit was lost.
  EXPECT_EQ(conf["miners"][0]["size"], kRounds);
  EXPECT_EQ(conf["auth"]["share"]["key"], "pub-" + std::to_string(kRounds));
}

// ---- pin service ----

TEST_F(ConfFilesTest, PinServiceFileIsRewrittenWithOnlyItsKeys) {
  Put(kPinPath,
      "device_id = \"old-device\"\nlegacy = \"gone\"\ntimeout = 5\n\n[extra]\nkept = false\n");
  ::chmod(Real(kPinPath).c_str(), 0640);
  // The old file has a key and a table that the service's file does not use, and a different
  // timeout; matching the golden file shows they are not carried over. The mode goes from 0640 to
  // 0600.
  UpdatePinSevToml(Deps(), "device-42");
  ExpectGolden(Get(kPinPath), "pin_service.toml");
  EXPECT_EQ(ModeOf(Real(kPinPath)), 0600u) << "the file holds keys: the owner's alone";
  // The file already exists, so no touch command may run.
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_TRUE(log_->Has("INFO", "success update pin service toml"));
  EXPECT_FALSE(log_->Mentions("ERROR"));
}

TEST_F(ConfFilesTest, AMissingPinServiceFileIsTouchedFirst) {
  fs::create_directories(fs::path(Real(kPinPath)).parent_path());
  // The fake has to create the file as the real command would, since reporting success alone would
  // leave nothing to read. Opening the stream creates it, but not its directory, hence the step
  // before.
  runner_.Answer([](const core::Command& c) {
    if (c.argv.size() == 2 && c.argv[0] == "touch") std::ofstream(c.argv[1]).flush();
    return Exited(0);
  });
  UpdatePinSevToml(Deps(), "device-42");
  EXPECT_EQ(runner_.argvs(), (std::vector<std::vector<std::string>>{{"touch", Real(kPinPath)}}));
  EXPECT_EQ(Get(kPinPath), ReadAll(GoldenPath("pin_service.toml")));
  for (const auto& line : log_->Lines()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
}

TEST_F(ConfFilesTest, PinServiceFailuresAreLoggedAndNeverLeaveAPartialFile) {
  // Not TOML before: logged, and the file is still rewritten.
  Put(kPinPath, "this is = = not toml");
  UpdatePinSevToml(Deps(), "device-42");
  EXPECT_TRUE(log_->Mentions("ERROR update pin service error is :toml: line 1"));
  EXPECT_EQ(Get(kPinPath), ReadAll(GoldenPath("pin_service.toml")));

  // A value that cannot be encoded: the old file stays whole.
  UpdatePinSevToml(Deps(), "bad\xff");
  EXPECT_TRUE(log_->Has("ERROR",
                        "update pin service EncodeErr error is :toml: value of key \"device_id\" "
                        "is not valid UTF-8"));
  // The capture spans both calls, so this does not tell which of them wrote the line.
  EXPECT_TRUE(log_->Has("INFO", "success update pin service toml"));
  EXPECT_EQ(Get(kPinPath), ReadAll(GoldenPath("pin_service.toml")));
}

// ---- CBS ----

TEST_F(ConfFilesTest, CbsFileFromTheCallersSwitches) {
  Put(kCbsConfigFile, "device_id = \"dev-old\"\naccess_token = \"tok-old\"\nzone = \"cn\"\n");
  ::chmod(Real(kCbsConfigFile).c_str(), 0666);
  // The first two members are the device id and the access token; leaving them empty keeps the
  // values in the old file. The mode starts at 0666 so that the 0600 check has something to
  // tighten.
  UpdateCbsToml(Deps(), {"", "", "vrel-acct-1", true, false});
  ExpectGolden(Get(kCbsConfigFile), "cbs.toml");
  EXPECT_EQ(ModeOf(Real(kCbsConfigFile)), 0600u) << "the file holds a token: the owner's alone";
  EXPECT_TRUE(log_->Has("INFO", "success update cbs toml"));
  EXPECT_FALSE(log_->Mentions("tok-old"));
}

TEST_F(ConfFilesTest, CbsKeepsThePreviousDeviceIdAndTokenUnlessGiven) {
  const std::string good = "device_id = \"dev-old\"\naccess_token = \"tok-old\"\nbins = 4\n";
  struct Case {
    const char* name;
    std::optional<std::string> previous;  // nullopt: no file
    CbsUpdate update;
    const char* want_device;
    const char* want_token;
    const char* want_check_error;  // nullptr: none
  } cases[] = {
      {"kept", good, {}, "dev-old", "tok-old", nullptr},
      {"given", good, {"dev-new", "tok-new", "", false, true}, "dev-new", "tok-new", nullptr},
      {"device given", good, {"dev-new", "", "", false, false}, "dev-new", "tok-old", nullptr},
      {"no file", std::nullopt, {}, "", "", "check error is :open "},
      {"not toml", std::string("device_id = "), {}, "", "", "check error is :toml: line 1"},
      {"wrong type",
       std::string("device_id = 5\naccess_token = \"tok-old\"\n"),
       {},
       "",
       "",
       "check error is :toml: line 1: key \"device_id\" holds a value of another type"},
      {"wrong type elsewhere",
       good + "bucket_path = [1]\n",
       {},
       "",
       "",
       "check error is :toml: line 4: key \"bucket_path\""},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.previous) {
      Put(kCbsConfigFile, *c.previous);
    } else {
      // Only the directory is made, so the read fails but the new file can still be written.
      fs::create_directories(fs::path(Real(kCbsConfigFile)).parent_path());
    }
    UpdateCbsToml(Deps(), c.update);
    const std::string text = Get(kCbsConfigFile);
    // Including the quotes and the line end makes the match exact: an expected empty value matches
    // only device_id = "" and not a longer one.
    EXPECT_NE(text.find("device_id = \"" + std::string(c.want_device) + "\"\n"), std::string::npos)
        << c.name << "\n"
        << text;
    EXPECT_NE(text.find("access_token = \"" + std::string(c.want_token) + "\"\n"),
              std::string::npos)
        << c.name << "\n"
        << text;
    // Rows without an expected error look for the bare words "check error" and require that they
    // are absent.
    EXPECT_EQ(log_->Mentions(c.want_check_error == nullptr ? "check error" : c.want_check_error),
              c.want_check_error != nullptr)
        << c.name;
  }
}

TEST_F(ConfFilesTest, CbsWithoutItsDirectoryLogsAndWritesNothing) {
  // The directory is deliberately not created: the function must log the failed open and must not
  // make the directory itself.
  UpdateCbsToml(Deps(), {"dev", "tok", "", true, true});
  EXPECT_TRUE(log_->Mentions("ERROR update cbs toml failed :open "));
  EXPECT_FALSE(log_->Has("INFO", "success update cbs toml"));
  EXPECT_FALSE(fs::exists(fs::path(Real(kCbsConfigFile)).parent_path()));
}

}  // namespace
}  // namespace keelbox::daemon_conf
