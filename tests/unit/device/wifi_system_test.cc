// The system side of Wi-Fi: scan parsing and order, the wireless interface, the network test,
// systemd-resolved, the port-53 cleanup and the scan command.
#include "device/wifi_system.h"

#include <gtest/gtest.h>

#include "unit/device/wifi_test_support.h"

namespace keelbox::device {
namespace {

using Argv = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST(ScanTest, ParsesNames) {
  const std::string out =
      "wlan0     Scan completed :\n"
      "          Cell 01 - Address: AA:BB:CC:DD:EE:01\n"
      "                    ESSID:\"Home\"\n"
      "          Cell 02 - Address: AA:BB:CC:DD:EE:02\n"
      "                    ESSID:\"a:b\"\n"
      "                    ESSID:\"\"\n"
      "                    ESSID:\"  spaced  \"\n"
      "                    ESSID:\"Caf\xC3\xA9\"\n"
      "                    ESSID:\"Home\"\n"
      "                    ESSID:\"tab\tin\"\n"
      "                    ESSID:\"--help\"\n"
      "                    ESSID:\"x\\\"y\"\n"
      "                    Quality=70/70  Signal level=-40 dBm\n";
  // "a:b" is cut at the colon, spaces around a name are trimmed, and the empty name, the repeated
  // "Home", the non-ASCII name and the one with a tab are dropped. The escaped quote keeps its
  // backslash.
  EXPECT_EQ(ParseScan(out), (Names{"Home", "a", "spaced", "--help", "x\\\"y"}));
  EXPECT_TRUE(ParseScan("").empty());
}

TEST(ScanTest, SortsByFirstDifferenceIgnoringCase) {
  // A name that is a prefix of another sorts first, as in "al", "alp", "alpha". In the second row
  // "a1" precedes "ab" because digits sort below letters, and "b" precedes "B1" because case is
  // ignored.
  const struct {
    Names in, want;
  } cases[] = {
      {{"beta", "alpha", "alp", "Gamma", "al"}, {"al", "alp", "alpha", "beta", "Gamma"}},
      {{"b", "a", "ab", "B1", "a1"}, {"a", "a1", "ab", "b", "B1"}},
      {{"abc", "Zed", "_x"}, {"_x", "abc", "Zed"}},  // compared lower-cased: '_' < 'a' < 'z'
      {{}, {}},
  };
  for (const auto& c : cases) {
    Names got = c.in;
    SortSsids(got);
    EXPECT_EQ(got, c.want);
  }
  // Names that first differ only in letter case count as equal: both stay, in some order.
  Names mixed = {"Net", "net", "NET", "a"};
  SortSsids(mixed);
  // Only the front and the size are checked, because the order among the three equal names is not
  // fixed.
  EXPECT_EQ(mixed.front(), "a");
  EXPECT_EQ(mixed.size(), 4u);
}

TEST(WirelessInterfaceTest, FirstInterfaceLine) {
  EXPECT_EQ(ParseWirelessInterface("phy#0\n\tInterface wlp2s0\n\tInterface wlan1\n"), "wlp2s0");
  // An "Interface" line without a name is skipped and the search goes on to the next one.
  EXPECT_EQ(ParseWirelessInterface("phy#0\n\tInterface\n\tInterface wlan1\n"), "wlan1");
  // With no usable line the result is an empty string, not an error.
  EXPECT_EQ(ParseWirelessInterface("phy#0\n\tifindex 3\n"), "");
  // A name that is no interface name is not used at all.
  EXPECT_EQ(ParseWirelessInterface("\tInterface -rf\n"), "");
}

TEST(PhysicalNetworkTest, IPv4OnAPhysicalInterfaceThatIsUp) {
  // Builds an interface with a single address. The v6 flag is passed by hand and not derived from
  // the text, which is how the mapped row gets an IPv4 address marked as IPv6.
  auto iface = [](std::string name, bool up, std::string ip, bool v6 = false) {
    core::NetInterface i;
    i.name = std::move(name);
    i.up = up;
    core::InterfaceAddr a;
    a.ip = std::move(ip);
    a.v6 = v6;
    i.addrs.push_back(std::move(a));
    return i;
  };
  const struct {
    const char* name;
    std::vector<core::NetInterface> list;
    bool want;
  } cases[] = {
      {"ethernet", {iface("eth0", true, "192.168.1.5")}, true},
      {"down", {iface("eth0", false, "192.168.1.5")}, false},
      {"loopback address", {iface("eth0", true, "127.0.0.2")}, false},
      {"ipv6 only", {iface("eth0", true, "2001:db8::1", true)}, false},
      {"ipv4-mapped", {iface("eth0", true, "::ffff:10.1.2.3", true)}, true},
      {"virtual names",
       {iface("lo", true, "10.0.0.1"), iface("docker0", true, "172.17.0.1"),
        iface("veth12", true, "10.0.0.2"), iface("br-1", true, "10.0.0.3")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPhysicalNetworkInterfaces(core::FixedNetInterfaces(c.list)), c.want);
  }
}

class WifiSystemTest : public ::testing::Test, public testing::WifiDevice {
 protected:
  const core::Platform& P() {
    // emplace destroys the Platform of the previous call and builds a new one over the fixture's
    // members, so pass the reference straight on and do not keep it across another call to P().
    platform_.emplace(core::Platform{paths(), clock_, runner_, net_, http_, env_});
    return *platform_;
  }
  std::optional<core::Platform> platform_;
};

TEST_F(WifiSystemTest, SystemdResolved) {
  const Argv list = {"sudo", "systemctl", "list-unit-files",
                     "|",    "grep",      "systemd-resolved.service"};
  const Argv active = {"sudo", "systemctl", "is-active", "systemd-resolved.service"};
  const Argv start = {"sudo", "systemctl", "start", "systemd-resolved.service"};
  // The three codes are the exit statuses of the list, is-active and start commands. Status 3 from
  // is-active means inactive and leads to a start, 0 means nothing to do, and 4 is reported as an
  // error without trying to start.
  const struct {
    const char* name;
    std::string list_out;
    int list_code, active_code, start_code;
    std::string want_error;  // empty: success
    bool starts;
  } cases[] = {
      {"active", "systemd-resolved.service enabled\n", 0, 0, 0, "", false},
      {"inactive", "systemd-resolved.service enabled\n", 0, 3, 0, "", true},
      {"start fails", "systemd-resolved.service enabled\n", 0, 3, 1,
       "error starting systemd-resolved: exit status 1", true},
      {"status fails", "systemd-resolved.service enabled\n", 0, 4, 0,
       "error checking systemd-resolved: error checking systemd-resolved status: exit status 4",
       false},
      {"not installed", "", 0, 0, 0, "systemd-resolved service not found", false},
      {"listing fails", "", 1, 0, 0,
       "error checking systemd-resolved: error checking systemd-resolved.service: exit status 1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.On(list, c.list_out, c.list_code);
    runner_.On(active, "", c.active_code);
    runner_.On(start, "", c.start_code);
    // Drops the calls of the previous row, so the count below covers this row only.
    runner_.TakeCalls();
    auto st = CheckAndStartSystemdResolved(P());
    // The full message is compared, including the text added at each level: in "status fails" the
    // outer and the inner step both put their own words before "exit status 4".
    EXPECT_EQ(st ? "" : st.error().message, c.want_error);
    // A start that fails still counts as one attempt, so "start fails" expects one call as well as
    // an error.
    EXPECT_EQ(runner_.CountOf(start), c.starts ? 1u : 0u);
  }
}

TEST_F(WifiSystemTest, KillProcessUsingPort) {
  const Argv lsof = {"sudo", "lsof", "-t", "-i", ":53"};
  // lsof prints one process id per line, and each gets a kill command of its own.
  runner_.On(lsof, "812\n913\n");
  EXPECT_TRUE(KillProcessUsingPort(P(), 53));
  EXPECT_EQ(runner_.CountOf({"sudo", "kill", "-9", "812"}), 1u);
  EXPECT_EQ(runner_.CountOf({"sudo", "kill", "-9", "913"}), 1u);
  // Nothing listening, or something that is no process id: an error and nothing killed.
  for (auto [out, code] : {std::pair{"", 1}, std::pair{"-1\n", 0}, std::pair{"1\n", 0}}) {
    runner_.On(lsof, out, code);
    runner_.TakeCalls();
    EXPECT_FALSE(KillProcessUsingPort(P(), 53));
    // Only lsof may have run. "kill -9 -1" would signal every process the caller may signal, and
    // process 1 is init, so neither value may reach kill.
    EXPECT_EQ(runner_.argvs(), std::vector<Argv>{lsof});
  }
}

TEST_F(WifiSystemTest, UnmaskHostapdOnlyWhenMasked) {
  const Argv unmask = {"systemctl", "unmask", "hostapd"};
  // Unmasking needs both exit status 0 and the exact output "masked" with its line feed; the last
  // row lacks the line feed and leaves hostapd alone.
  for (auto [out, code, unmasks] :
       {std::tuple{"masked\n", 0, true}, std::tuple{"enabled\n", 0, false},
        std::tuple{"masked\n", 1, false}, std::tuple{"masked", 0, false}}) {
    runner_.On({"systemctl", "is-enabled", "hostapd"}, out, code);
    runner_.TakeCalls();
    UnmaskHostapd(P());
    EXPECT_EQ(runner_.CountOf(unmask), unmasks ? 1u : 0u) << out << code;
  }
}

TEST_F(WifiSystemTest, ScanRunsIwlistAndSorts) {
  // The scan lists "zeta" first, so the expected order shows that the names are sorted after
  // parsing.
  runner_.On({"iwlist", "wlan0", "scan"}, "ESSID:\"zeta\"\nESSID:\"Alpha\"\n");
  EXPECT_EQ(ScanWifiNetworks(P(), "wlan0").value(), (Names{"Alpha", "zeta"}));
  // A failed scan is an error and not an empty list, so callers can tell it from a place without
  // networks.
  runner_.On({"iwlist", "wlan0", "scan"}, "wlan0 Interface doesn't support scanning.\n", 255);
  EXPECT_FALSE(ScanWifiNetworks(P(), "wlan0"));
}

}  // namespace
}  // namespace keelbox::device
