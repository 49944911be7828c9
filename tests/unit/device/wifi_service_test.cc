// The Wi-Fi change task, the access point and the network checks, on a scripted device: states
// and task outcome, the files byte for byte, and the exact commands.
#include "device/wifi_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "db/task_rows.h"
#include "device/wifi_files.h"
#include "unit/device/wifi_test_support.h"

namespace keelbox::device {
namespace {

using testing::kApIp;
using testing::kApName;
using testing::kDeviceId;
using testing::kHostilePass;
using testing::kHostileSsid;
using Argv = std::vector<std::string>;

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(KEELBOX_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The commands of opening the access point on wlan0, after "iw list" and "iw dev".
std::vector<Argv> ApCommands() {
  // The order matters, because tests compare the whole list. It follows from the scripts in
  // WifiDevice: hostapd reports "enabled", so no unmask appears, and lsof exits with 1, so no kill
  // follows it.
  return {
      {"sudo", "systemctl", "list-unit-files", "|", "grep", "NetworkManager.service"},
      {"systemctl", "is-enabled", "hostapd"},
      {"sudo", "systemctl", "restart", "hostapd"},
      {"systemctl", "status", "systemd-resolved"},
      {"sudo", "systemctl", "stop", "systemd-resolved"},
      {"sudo", "lsof", "-t", "-i", ":53"},
      {"sudo", "systemctl", "restart", "dnsmasq"},
      {"sudo", "systemctl", "disable", "hostapd"},
      {"sudo", "systemctl", "disable", "dnsmasq"},
      {"sudo", "ip", "addr", "add", kApIp, "dev", "wlan0"},
  };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own database, temp
// root, clock and list of calls.
class WifiServiceTest : public ::testing::Test, public testing::WifiDevice {
 protected:
  // Reads the row again on each call, so the status and result written by SetWifi are seen.
  db::TaskEntity Task(int64_t id) { return db_->First<db::TaskEntity>("id=?", {id}).value(); }
  int64_t WifiTask(std::string_view obj) {
    return db::CreateTask(*db_, obj, db::kTaskTypeDeploy).value();
  }
  void ExpectAccessPointFiles() {
    EXPECT_EQ(FileText("/etc/hostapd/hostapd.conf"), Golden("hostapd.conf"));
    EXPECT_EQ(FileText("/etc/dnsmasq.conf"), Golden("dnsmasq.conf"));
  }
  // No command argument holds the hostile name or pass phrase, nor a piece of either.
  void ExpectNoSecretInCommands() {
    // The search is for substrings, so a secret inside a longer argument is found too. "evil"
    // comes from the network name and the other text from the pass phrase. Standard input is not
    // searched, since file contents go to tee that way.
    for (const auto& c : runner_.calls()) {
      for (const auto& a : c.argv) {
        EXPECT_EQ(a.find("evil"), std::string::npos);
        EXPECT_EQ(a.find("wifis: {}\\"), std::string::npos);
      }
    }
  }
};

TEST_F(WifiServiceTest, WifiTaskJoinsTheNetwork) {
  // Without this the device stays offline after "netplan apply", and the task would end in the
  // access point instead.
  JoinsOnApply();
  // The pass phrase is stored encrypted under kWifiKey, the same key the fixture puts into env_,
  // so SetWifi can decrypt it.
  InsertCrest("wifi", "initializing", kHostileSsid,
              fakes::EncryptWifiPassword(kHostilePass, testing::kWifiKey));
  const int64_t task = WifiTask("wifi");

  // The call returns only when the change is over, so the row, the files and the commands can be
  // checked straight after it.
  SetWifi(Deps());

  const db::CrestEntity crest = Crest();
  EXPECT_EQ(crest.network_mode, "wifi");
  EXPECT_EQ(crest.wifi_state, "finish");
  EXPECT_EQ(crest.ipaddress, "10.0.0.7");
  EXPECT_EQ(Task(task).status, "finish");
  EXPECT_EQ(Task(task).result, "success");
  EXPECT_EQ(FileText(std::string(kNetplanWifiPath)), Golden("netplan-hostile.yaml"));
  // The list is exact and ordered: hostapd and dnsmasq stop and the access point address goes
  // before netplan applies the new network. No start of systemd-resolved appears, because
  // "is-active" exits with 0.
  EXPECT_EQ(runner_.argvs(),
            (std::vector<Argv>{
                {"sudo", "systemctl", "list-unit-files", "|", "grep", "systemd-resolved.service"},
                {"sudo", "systemctl", "is-active", "systemd-resolved.service"},
                {"sudo", "systemctl", "list-unit-files", "|", "grep", "NetworkManager.service"},
                {"sudo", "systemctl", "stop", "hostapd"},
                {"sudo", "systemctl", "stop", "dnsmasq"},
                {"sudo", "ip", "addr", "del", kApIp, "dev", "wlan0"},
                {"sudo", "netplan", "apply"},
            }));
  ExpectNoSecretInCommands();
  // One report goes out before the change with the stored address and one after it with the new
  // address.
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          kDeviceId + "|initializing|old-ap|10.0.0.99|wifi",
                          kDeviceId + "|finish|old-ap|10.0.0.7|wifi",
                      }));
}

TEST_F(WifiServiceTest, WifiTaskFallsBackToTheAccessPoint) {
  // The first row decrypts and then waits in vain for a network; the second fails on the pass
  // phrase before netplan is applied.
  const struct {
    const char* name;
    std::string pass;
    bool writes_netplan;
  } cases[] = {
      {"no network within three minutes",
       fakes::EncryptWifiPassword(kHostilePass, testing::kWifiKey), true},
      // Stored under another key: handled like a failed connection.
      {"pass phrase no longer decrypts", "not base64 at all!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows share one device, so whatever the first leaves behind is cleared. Crest() reads
    // the first row of the table, and an old netplan file or old calls could satisfy the checks of
    // the next case.
    std::filesystem::remove(Under(std::string(kNetplanWifiPath)));
    db_->Exec("DELETE FROM crest_global").value();
    runner_.TakeCalls();
    reports_.clear();
    InsertCrest("wifi", "initializing", kHostileSsid, c.pass);
    const int64_t task = WifiTask("wifi");
    // The manual clock is not reset between the rows, so the wait is measured from here.
    const auto before = clock_.SteadyNow();

    SetWifi(Deps());

    const db::CrestEntity crest = Crest();
    EXPECT_EQ(crest.network_mode, "ap");
    EXPECT_EQ(crest.wifi_state, "failed");
    EXPECT_EQ(crest.ap_ssid, kApName);
    EXPECT_EQ(crest.ipaddress, kApIp);
    // A failed change still ends the task: the status says it is over, and the result says how it
    // went.
    EXPECT_EQ(Task(task).status, "finish");
    EXPECT_EQ(Task(task).result, "failed");
    ExpectAccessPointFiles();
    ExpectNoSecretInCommands();
    if (c.writes_netplan) {
      // The three minutes pass on the manual clock, so the test does not really wait.
      EXPECT_GE(clock_.SteadyNow() - before, std::chrono::seconds(180));
      // The scripted runner records the tee command without running it, so the file on disk is
      // still the one written for the attempt.
      EXPECT_EQ(FileText(std::string(kNetplanWifiPath)), Golden("netplan-hostile.yaml"));
      // The access point puts the default file back through tee.
      bool teed = false;
      for (const auto& call : runner_.calls()) {
        if (call.argv == Argv{"sudo", "tee", Under(std::string(kNetplanWifiPath)).string()}) {
          // Each matching call overwrites the flag, so the last write to the file has to be the
          // default one.
          teed = call.stdin_data == kDefaultNetplanWifi;
        }
      }
      EXPECT_TRUE(teed);
    } else {
      EXPECT_EQ(runner_.CountOf({"sudo", "netplan", "apply"}), 0u);
    }
    // The report has an empty address, hence the two bars in a row, and carries the access point
    // name stored before the task, although the row already holds kApName.
    EXPECT_EQ(reports_.back(), kDeviceId + "|failed|old-ap||wifi");
  }
}

TEST_F(WifiServiceTest, ApTaskOpensTheAccessPoint) {
  InsertCrest("ap", "initializing");
  const int64_t task = WifiTask("ap");

  SetWifi(Deps());

  const db::CrestEntity crest = Crest();
  EXPECT_EQ(crest.network_mode, "ap");
  EXPECT_EQ(crest.wifi_state, "finish");
  EXPECT_EQ(crest.ap_ssid, kApName);
  EXPECT_EQ(crest.ipaddress, kApIp);
  EXPECT_EQ(Task(task).result, "success");
  ExpectAccessPointFiles();
  // The two iw commands come first: "iw list" shows whether the radio supports AP mode, and "iw
  // dev" gives the interface name.
  std::vector<Argv> want = {{"iw", "list"}, {"iw", "dev"}};
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (auto& a : ApCommands()) want.push_back(std::move(a));
  EXPECT_EQ(runner_.argvs(), want);
}

TEST_F(WifiServiceTest, ApTaskWithoutSoftApStillFinishes) {
  // Replaces the fixture's answer with one that has no "* AP" line, so the device appears unable
  // to open an access point.
  runner_.On({"iw", "list"}, "Supported interface modes:\n\t * managed\n");
  InsertCrest("ap", "initializing");
  const int64_t task = WifiTask("ap");

  SetWifi(Deps());

  const db::CrestEntity crest = Crest();
  EXPECT_EQ(crest.network_mode, "ap");
  EXPECT_EQ(crest.wifi_state, "finish");
  // The stored name stays as it was and no hostapd file is written, yet the task counts as a
  // success.
  EXPECT_EQ(crest.ap_ssid, "old-ap");
  EXPECT_EQ(Task(task).result, "success");
  EXPECT_FALSE(std::filesystem::exists(Under("/etc/hostapd/hostapd.conf")));
}

TEST_F(WifiServiceTest, TaskNotStartedIsOnlyReported) {
  InsertCrest("wifi", "initializing", "Home", "x");
  const int64_t task = WifiTask("wifi");
  // Moves the task out of its initial state before SetWifi sees it. SetWifi then sends one report
  // and leaves the row, the task and the system alone.
  ASSERT_TRUE(db::SetTaskProcess(*db_, task));

  SetWifi(Deps());

  EXPECT_EQ(Crest().wifi_state, "initializing");
  EXPECT_EQ(Task(task).status, "process");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(reports_, std::vector<std::string>{kDeviceId + "|initializing|old-ap|10.0.0.99|wifi"});
}

TEST_F(WifiServiceTest, StartUpAndWatchdog) {
  // With an empty network mode the row does not say "wifi", so the start-up check may open the
  // access point.
  InsertCrest("", "");
  // Online: nothing happens.
  net_.online = true;
  CheckNetworkAtStart(Deps());
  UpdateAp(Deps());
  EXPECT_TRUE(runner_.calls().empty());

  // Offline at start-up with ap.network_mode "ap": the access point opens.
  net_.online = false;
  CheckNetworkAtStart(Deps());
  EXPECT_EQ(Crest().network_mode, "ap");
  EXPECT_EQ(Crest().wifi_state, "finish");

  // A Wi-Fi client is left alone at start-up, but the watchdog opens the access point after
  // 1200 seconds without a network.
  db_->UpdateColumns<db::CrestEntity>({{"network_mode", "wifi"}, {"ap_ssid", ""}}, "id>0").value();
  CheckNetworkAtStart(Deps());
  EXPECT_EQ(Crest().network_mode, "wifi");
  // The network is still offline here, so UpdateAp returns only after the whole waiting time has
  // passed on the manual clock.
  const auto before = clock_.SteadyNow();
  UpdateAp(Deps());
  EXPECT_GE(clock_.SteadyNow() - before, std::chrono::seconds(1200));
  EXPECT_EQ(Crest().network_mode, "ap");
  // The name was blanked above, so finding it again proves that the watchdog opened the access
  // point, not the earlier start-up check.
  EXPECT_EQ(Crest().ap_ssid, kApName);
}

TEST(AccessPointNameTest, LastTwelveCharacters) {
  // The id has 18 characters, so the first six, "abcdef", are dropped. An id of twelve or fewer
  // characters is used whole, as the next two lines show.
  EXPECT_EQ(AccessPointName("crest", "abcdef0123456789ab"), "crest-0123456789ab");
  EXPECT_EQ(AccessPointName("crest", "0123456789"), "crest-0123456789");
  EXPECT_EQ(AccessPointName("tessel", "0123456789ab"), "tessel-0123456789ab");
}

}  // namespace
}  // namespace keelbox::device
