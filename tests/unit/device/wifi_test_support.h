/*
 * Test fixtures inherit WifiDevice, whose members hold the whole state of the device. A test
 * inserts a crest row, passes Deps() to the code under test, and then reads the outcome from
 * Crest(), FileText(), runner_ and reports_. Deps() works over those same members, so changes made
 * by the code show up there. The flag net_.online links commands to the network: JoinsOnApply()
 * makes "netplan apply" set it, and from then on the interface list includes an address for wlan0.
 */
#pragma once

// A device with a wireless interface for the Wi-Fi tests: temp root, SQLite database, manual
// clock, scripted tools (every command succeeds unless scripted otherwise) and a network that
// comes up once netplan has applied a configuration (when `joins` is set).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/settings.h"
#include "db/db.h"
#include "device/wifi_service.h"
#include "fakes/fake_runner.h"
#include "fakes/wifi_cipher.h"
#include "unit/db/test_support.h"
#include "zconfig.pb.h"

namespace keelbox::device::testing {

// Serves both for encrypting the stored pass phrase in the tests and as env_.wifi_key for
// decrypting it, so both uses must stay equal.
inline const std::string kWifiKey = "0123456789abcdef";
inline const std::string kDeviceId = "abcdef0123456789ab";
// "crest" and the last twelve characters of kDeviceId. The golden hostapd file is compared with a
// configuration using this name, so the constants and the file change together.
inline const std::string kApName = "crest-0123456789ab";
inline const std::string kDhcpRange = "192.168.4.2,192.168.4.20,255.255.255.0,24h";
inline const std::string kApIp = "192.168.4.1";
// A name and pass phrase that try every trick on a command line and in the files.
inline const std::string kHostileSsid = "-x\"q\"\n  evil: 1\\";
// Both hostile values must match the literals in wifi_files_test.cc, because the two tests compare
// with the same golden file, netplan-hostile.yaml.
inline const std::string kHostilePass = "-p\"\nwifis: {}\\\t";

// The host's interfaces: the wireless one gets an address once `online` holds.
class SwitchableNet final : public core::NetInterfaces {
 public:
  // The list is built anew on each call, so a change of `online` shows at the next look. wlan0 is
  // up even while offline; only its address is missing.
  Result<std::vector<core::NetInterface>> List() const override {
    core::NetInterface lo;
    lo.name = "lo";
    lo.up = true;
    lo.loopback = true;
    lo.addrs.push_back(Addr("127.0.0.1", 8));
    core::NetInterface wlan;
    wlan.name = "wlan0";
    wlan.up = true;
    if (online) wlan.addrs.push_back(Addr("10.0.0.7", 24));
    return std::vector<core::NetInterface>{lo, wlan};
  }
  // Atomic, so the flag can be set while another thread lists the interfaces.
  std::atomic<bool> online{false};

 private:
  static core::InterfaceAddr Addr(const char* ip, int prefix_len) {
    core::InterfaceAddr a;
    a.ip = ip;
    a.prefix_len = prefix_len;
    return a;
  }
};

// A reporter that keeps each report as "id|state|ap_ssid|ip|mode" in `out`.
inline WifiReport RecordReports(std::vector<std::string>& out) {
  // The callback keeps a reference to `out`, so the vector has to outlive every copy of the
  // reporter.
  return [&out](std::string_view id, std::string_view state, std::string_view ssid,
                std::string_view ip, std::string_view mode) {
    std::string line(id);
    // The bar goes in front of each part, so an empty value stays visible: an empty ip gives
    // "ssid||mode".
    for (std::string_view part : {state, ssid, ip, mode}) line.append("|").append(part);
    out.push_back(std::move(line));
  };
}

class WifiDevice {
 public:
  WifiDevice() {
    // Must come first: it fills scratch_, which paths() dereferences when the directories are made
    // below.
    db::testing::OpenSqlite(clock_, scratch_, db_);
    env_.wifi_key = kWifiKey;
    zconfig_.mutable_ap()->set_network_mode("ap");
    zconfig_.mutable_ap()->set_dhcp_range(kDhcpRange);
    zconfig_.mutable_ap()->set_default_ip(kApIp);
    zconfig_.mutable_ap()->set_default_pass("keelbox-ap-pass");
    zconfig_.mutable_pathconfig()->set_devicetype("/etc/keelbox/no-such-file");
    // Gives the "crest" prefix that kApName expects.
    zconfig_.mutable_deploy()->set_device_type("crest");
    runner_.On({"iw", "dev"}, "phy#0\n\tInterface wlan0\n\t\tifindex 3\n\t\ttype managed\n");
    runner_.On({"iw", "list"},
               "Wiphy phy0\n\tSupported interface modes:\n\t\t * managed\n\t\t * AP\n");
    runner_.On({"sudo", "systemctl", "list-unit-files", "|", "grep", "systemd-resolved.service"},
               "systemd-resolved.service enabled enabled\n");
    runner_.On({"sudo", "systemctl", "list-unit-files", "|", "grep", "NetworkManager.service"}, "");
    runner_.On({"systemctl", "is-enabled", "hostapd"}, "enabled\n");
    // Exit status 1 without output is how lsof says that nothing uses the port. Without this
    // script the command would succeed.
    runner_.On({"sudo", "lsof", "-t", "-i", ":53"}, "", 1);
    // Opening a file for writing does not create its directories, so they must exist before a
    // configuration is written.
    for (const char* dir : {"/etc/hostapd", "/etc/netplan"}) {
      std::filesystem::create_directories(Under(dir));
    }
  }

  // Network comes up when netplan applies.
  void JoinsOnApply() {
    runner_.Answer([this](const core::Command& c) -> Result<core::CommandResult> {
      // Only the exact command switches the network on; every command that reaches this handler
      // exits with 0.
      if (c.argv == std::vector<std::string>{"sudo", "netplan", "apply"}) net_.online = true;
      return fakes::Exited(0);
    });
  }

  WifiDeps Deps() {
    // Each call builds a new set of dependencies over the same members, so several calls in one
    // test share the database, clock and reports.
    return WifiDeps{{{paths(), clock_, runner_, net_, http_, env_}, *db_, zconfig_},
                    RecordReports(reports_)};
  }

  const core::Paths& paths() const { return scratch_->paths(); }
  std::filesystem::path Under(const std::string& path) const { return paths().Resolve(path); }
  // A file that does not exist reads as an empty string.
  std::string FileText(const std::string& path) const {
    std::ifstream in(Under(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int64_t InsertCrest(std::string mode, std::string state, std::string ssid = {},
                      std::string pass = {}) {
    db::CrestEntity c;
    c.device_id = kDeviceId;
    c.network_mode = std::move(mode);
    c.wifi_state = std::move(state);
    c.wifi_net = "wlan0";
    c.wifi_ssid = std::move(ssid);
    c.wifi_pass = std::move(pass);
    // The old name and address are markers: a test that still finds them knows that the code left
    // those columns alone.
    c.ap_ssid = "old-ap";
    c.ipaddress = "10.0.0.99";
    return db_->Create(c).value();
  }
  db::CrestEntity Crest() { return db_->First<db::CrestEntity>().value(); }

  core::ManualClock clock_;
  // Declared before db_, so the database is destroyed before the scratch object it was opened
  // with.
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  fakes::FakeRunner runner_{fakes::Unscripted::kSucceeds};
  SwitchableNet net_;
  core::OfflineHttpClient http_;
  core::EnvSettings env_;
  proto::ZConfig zconfig_;
  std::vector<std::string> reports_;
};

}  // namespace keelbox::device::testing
