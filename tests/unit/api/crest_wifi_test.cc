// The Wi-Fi routes through a real server on a loopback port: every answer, the record and task
// they leave, and the scan cache.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/v1/crest.h"
#include "core/net_interfaces.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "fakes/api_server_fixture.h"
#include "fakes/fake_runner.h"
#include "fakes/wifi_cipher.h"
#include "storage/failed_sweep.h"
#include "unit/device/wifi_test_support.h"

namespace keelbox::api::v1 {
namespace {

using Argv = std::vector<std::string>;

// SetUp puts this key into env_ and Body() encrypts with it, so the routes can decrypt what a test
// posts. Both sides have to use the same key.
const std::string kWifiKey = "0123456789abcdef";
// These two argument lists are the keys under which fake output is scripted and also what the call
// checks compare, so they must match the commands the routes run word for word.
const Argv kIwDev = {"iw", "dev"};
const Argv kScan = {"iwlist", "wlan0", "scan"};

// The result is pasted in as raw JSON: a string brings its own quotes, as in Ok("\"ap is being
// configured\""), while Ok("null") gives a JSON null. Whole bodies are compared, so member order
// and spacing count too.
std::string Ok(const std::string& result) {
  return R"({"code":200,"message":"Response success","result":)" + result + "}";
}
// A refusal is a code of 400 inside the body; the HTTP status stays 200, which Post() checks for
// each call.
std::string Refused(const std::string& message) {
  return R"({"code":400,"message":")" + message + R"(","result":null})";
}

// A test seeds the device row with Device(), calls a route through the client, then reads the same
// database back with Record() and Tasks(). The fake clock, runner and interface list stand in for
// the machine, so a test changes the world by changing those members.
class CrestWifiTest : public fakes::ApiServerFixture {
 protected:
  void SetUp() override {
    // A fatal assertion only leaves the function it is in. Without this wrapper a failed base
    // set-up would carry on here with members that were never set.
    ASSERT_NO_FATAL_FAILURE(ApiServerFixture::SetUp());
    env_.wifi_key = kWifiKey;
    runner_.On(kIwDev, "phy#0\n\tInterface wlan0\n");
    // The names come out of order and one is empty. The list expected later is ["Home","zeta"],
    // which shows that the route sorts the names and drops the empty one.
    runner_.On(kScan, "ESSID:\"zeta\"\nESSID:\"Home\"\nESSID:\"\"\n");
    StartServing([this](http::Server& s) {
      // Built in the callback because it needs the server's Authentication(), and kept in a member
      // so that it outlives the callback.
      crest_ = std::make_unique<v1::Crest>(
          device::DeviceDeps{
              {scratch_->paths(), clock_, runner_, net_, http_, env_}, *db_, zconfig_},
          s.Authentication(), device::testing::RecordReports(reports_));
      crest_->RegisterRoutes(s.Routes());
    });
  }

  // The table of cases drives these.
 public:
  std::string Post(const std::string& path, const std::string& body) {
    const fakes::Reply r = client_->Call("POST", path, {}, body);
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  }
  std::string Get(const std::string& path) { return client_->Get(path).body; }

  // Adds a row on each call and replaces none, so a test that seeds twice has to clear the table
  // first. The ssid and address given here come back in the report that the online test expects.
  int64_t Device(std::string mode, std::string state) {
    db::CrestEntity c;
    c.device_id = "dev-1";
    c.network_mode = std::move(mode);
    c.wifi_state = std::move(state);
    c.ap_ssid = "crest-dev-1";
    c.ipaddress = "192.168.4.1";
    return db_->Create(c).value();
  }
  db::CrestEntity Record() { return db_->First<db::CrestEntity>().value(); }
  std::vector<db::TaskEntity> Tasks() { return db_->Find<db::TaskEntity>().value(); }
  // The ssid goes into the JSON as it stands, so the caller supplies the JSON escapes. Encrypting
  // the same password again gives the same text, which lets a test compare the stored value with a
  // fresh encryption.
  std::string Body(const std::string& ssid, const std::string& plain) {
    return R"({"ssid":")" + ssid + R"(","password":")" +
           fakes::EncryptWifiPassword(plain, kWifiKey) + "\"}";
  }

  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  // No interfaces means the device is offline, the starting point of every test here; the online
  // test swaps in one that is up.
  core::FixedNetInterfaces net_{{}};
  core::OfflineHttpClient http_;
  std::vector<std::string> reports_;
  std::unique_ptr<v1::Crest> crest_;
};

// The first three cases have no device row and still get their own refusal, while a good body
// without a row gets Ok("null"). So the body and the password are checked before the record is
// looked up.
TEST_F(CrestWifiTest, SetWifiRefusals) {
  const struct {
    const char* name;
    std::string body;
    std::function<void(CrestWifiTest&)> setup;
    std::string want;
  } cases[] = {
      {"malformed body", "{", nullptr, Refused("The parameter is incorrect")},
      {"wrong type", R"({"ssid":1})", nullptr, Refused("The parameter is incorrect")},
      {"undecryptable password", R"({"ssid":"Home","password":"%%%"})", nullptr,
       Refused("Error wifi password")},
      {"no device record", Body("Home", "pass"), nullptr, Ok("null")},
      {"no wireless interface", Body("Home", "pass"),
       [](CrestWifiTest& t) {
         t.Device("ap", "finish");
         t.runner_.On(kIwDev, "phy#0\n");
       },
       Refused("Error wifi interface")},
      {"change running", Body("Home", "pass"),
       [](CrestWifiTest& t) { t.Device("wifi", "initializing"); },
       Refused("WiFi cannot be set in the current mode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one database. The row and the interface script are reset
    // before the case's own setup runs, because setup may override either of them.
    db_->Exec("DELETE FROM crest_global").value();
    runner_.On(kIwDev, "phy#0\n\tInterface wlan0\n");
    if (c.setup) c.setup(*this);
    // Taken after setup and before the request, so the comparison below shows that a refusal left
    // the state alone. It is empty for the cases without a row.
    const auto before = db_->Find<db::CrestEntity>().value();
    EXPECT_EQ(Post("/v1/set_wifi", c.body), c.want);
    EXPECT_TRUE(Tasks().empty());
    if (!before.empty()) {
      EXPECT_EQ(Record().wifi_state, before[0].wifi_state);
    }
  }
}

// A change cut off by a stop of the daemon (its task left in "process") refused every later
// change. Once the start-up sweep has ended it, the next change is accepted.
TEST_F(CrestWifiTest, AChangeAfterOneCutOffByAStopIsAccepted) {
  Device("wifi", "initializing");
  // The record in "initializing" and a task moved to "process" by hand together imitate a change
  // that was under way when the daemon stopped.
  const int64_t cut_off = db::CreateTask(*db_, "wifi", "deploy").value();
  ASSERT_TRUE(db::SetTaskProcess(*db_, cut_off));
  EXPECT_EQ(Post("/v1/set_wifi", Body("Home", "pass")),
            Refused("WiFi cannot be set in the current mode"));
  EXPECT_EQ(Post("/v1/restore_ap", ""), Refused("Ap cannot be set in the current mode"));

  clock_.Advance(std::chrono::minutes(10));  // the next start
  // The server is not restarted: the sweep is called directly, over the same database and fakes
  // that the routes use.
  const core::Platform platform{scratch_->paths(), clock_, runner_, net_, http_, env_};
  const device::WifiDeps wifi{{platform, *db_, zconfig_}, {}};
  storage::SweepTimedOutWork({platform, *db_, wifi}, 0, clock_.Now());
  // Leaving "initializing" is what lifts the two refusals above.
  EXPECT_EQ(Record().wifi_state, "failed");

  EXPECT_EQ(Post("/v1/set_wifi", Body("Home", "pass")), Ok("\"wifi is being configured\""));
  EXPECT_EQ(Record().wifi_state, "initializing");
  EXPECT_EQ(db::LastTask(*db_, {"wifi", "deploy"})->status, "started");
}

TEST_F(CrestWifiTest, SetWifiMarksTheRecordAndWritesTheTask) {
  Device("ap", "finish");
  const std::string body = Body("Caf\\u00e9 \\\"net\\\"\\n-x", "pass");
  EXPECT_EQ(Post("/v1/set_wifi", body), Ok("\"wifi is being configured\""));
  const db::CrestEntity c = Record();
  EXPECT_EQ(c.network_mode, "wifi");
  EXPECT_EQ(c.wifi_state, "initializing");
  EXPECT_EQ(c.wifi_net, "wlan0");
  EXPECT_EQ(c.wifi_ssid, "Caf\xC3\xA9 \"net\"\n-x");
  EXPECT_EQ(c.wifi_pass, fakes::EncryptWifiPassword("pass", kWifiKey));  // kept encrypted
  ASSERT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(Tasks()[0].task_obj, "wifi");
  EXPECT_EQ(Tasks()[0].task_type, "deploy");
  EXPECT_EQ(Tasks()[0].status, "started");
  EXPECT_TRUE(reports_.empty());  // offline: no report, no service changes
  // The complete list of commands is compared, so this also proves that no systemctl call was
  // made.
  EXPECT_EQ(runner_.argvs(), std::vector<Argv>{kIwDev});
  EXPECT_EQ(log_->text().find(c.wifi_pass), std::string::npos);

  // A second change while the first runs is refused, as is restoring the access point.
  EXPECT_EQ(Post("/v1/set_wifi", body), Refused("WiFi cannot be set in the current mode"));
  EXPECT_EQ(Post("/v1/restore_ap", ""), Refused("Ap cannot be set in the current mode"));
  EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(CrestWifiTest, SetWifiOnlineStopsDnsmasqAndReports) {
  Device("ap", "finish");
  core::NetInterface eth;
  eth.name = "eth0";
  eth.up = true;
  core::InterfaceAddr addr;
  addr.ip = "192.168.1.9";
  addr.prefix_len = 24;
  eth.addrs.push_back(addr);
  // The server is already running, so this takes effect only because the routes consult this very
  // object and not a copy made at start.
  net_ = core::FixedNetInterfaces({eth});
  EXPECT_EQ(Post("/v1/set_wifi", Body("Home", "pass")), Ok("\"wifi is being configured\""));
  EXPECT_EQ(runner_.CountOf({"sudo", "systemctl", "stop", "dnsmasq"}), 1u);
  // The reported state is already the new one, while the ssid, address and mode are still those
  // seeded for the access point.
  EXPECT_EQ(reports_, std::vector<std::string>{"dev-1|initializing|crest-dev-1|192.168.4.1|ap"});
}

TEST_F(CrestWifiTest, RestoreAp) {
  EXPECT_EQ(Post("/v1/restore_ap", ""), Ok("null"));
  EXPECT_TRUE(Tasks().empty());
  Device("wifi", "failed");
  EXPECT_EQ(Post("/v1/restore_ap", ""), Ok("\"ap is being configured\""));
  EXPECT_EQ(Record().network_mode, "ap");
  EXPECT_EQ(Record().wifi_state, "initializing");
  ASSERT_EQ(Tasks().size(), 1u);
  EXPECT_EQ(Tasks()[0].task_obj, "ap");
  EXPECT_EQ(Tasks()[0].status, "started");
}

TEST_F(CrestWifiTest, DetectedWifiScansAtMostEveryFiveMinutes) {
  const std::string listed = Ok(R"({"detected_net":["Home","zeta"]})");
  EXPECT_EQ(Get("/v1/detected_wifi"), listed);
  runner_.On(kScan, "ESSID:\"other\"\n");
  // At exactly 300 seconds the cached list still counts as fresh; one second more, below, brings a
  // new scan. The new script is in place already, so a scan made too early would answer "other".
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(Get("/v1/detected_wifi"), listed);  // from the cache
  EXPECT_EQ(runner_.CountOf(kScan), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Get("/v1/detected_wifi"), Ok(R"({"detected_net":["other"]})"));

  // A failed scan answers an empty list and leaves the cache; so does a missing interface.
  clock_.Advance(std::chrono::seconds(301));
  // The third argument makes the command fail. The cache still holds "other", now 301 seconds old,
  // and the empty answer shows that an expired list is not used as a fallback.
  runner_.On(kScan, "", 1);
  EXPECT_EQ(Get("/v1/detected_wifi"), Ok(R"({"detected_net":[]})"));
  runner_.On(kIwDev, "");
  EXPECT_EQ(Get("/v1/detected_wifi"), Ok(R"({"detected_net":[]})"));
  // A scan that finds nothing is not kept: the next request scans again.
  runner_.On(kIwDev, "phy#0\n\tInterface wlan0\n");
  runner_.On(kScan, "ESSID:\"\"\n");
  EXPECT_EQ(Get("/v1/detected_wifi"), Ok(R"({"detected_net":[]})"));
  runner_.On(kScan, "ESSID:\"late\"\n");
  EXPECT_EQ(Get("/v1/detected_wifi"), Ok(R"({"detected_net":["late"]})"));
}

}  // namespace
}  // namespace keelbox::api::v1
