/*
 * Drives the Linux network tools for Wi-Fi and the access point and turns their exit status and
 * output into results. Commands go through Run, which sets the time limit, or through RunOk and
 * Systemctl where only success matters; configuration texts mostly go through WriteRendered. The
 * functions keep no state between calls, so the order is up to the caller: a file is written
 * before its service is restarted or netplan is applied. The parsing functions work on plain text
 * and need no system, and ScanWifiNetworks chains the scan, ParseScan and SortSsids.
 */
#include "device/wifi_system.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "device/wifi_files.h"

namespace keelbox::device {
namespace {

using namespace std::chrono_literals;

// No tool here is expected to take long; one that hangs is killed rather than holding the
// task or the request for ever.
constexpr core::Clock::Duration kToolTimeLimit = 120s;

using Argv = std::vector<std::string>;

// The result holds an error only when the command could not be run at all; a non-zero exit arrives
// as a normal result, so callers test both the result and Ok(). Output is kept separate by
// default, so that messages on standard error do not mix with text that is going to be parsed.
Result<core::CommandResult> Run(const core::Platform& p, Argv argv,
                                core::Command::Output output = core::Command::Output::kSeparate,
                                std::string stdin_data = {}) {
  core::Command c;
  c.argv = std::move(argv);
  c.timeout = kToolTimeLimit;
  c.output = output;
  c.stdin_data = std::move(stdin_data);
  return p.runner.Run(c);
}

// A run that must end with exit status 0: its error is the start error, else the run's outcome.
Status RunOk(const core::Platform& p, Argv argv) {
  auto r = Run(p, std::move(argv), core::Command::Output::kCombined);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok()) return Fail(ErrorKind::kUnknown, r->Describe());
  return {};
}

std::string_view Trim(std::string_view s) {
  // Text made up of white space alone has no first other character and gives an empty view. Past
  // that test the second search must find something, so the length e - b + 1 is at least 1.
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

Status Systemctl(const core::Platform& p, std::string_view verb, std::string_view unit) {
  return RunOk(p, {"sudo", "systemctl", std::string(verb), std::string(unit)});
}

// Whether a unit is installed: "sudo systemctl list-unit-files | grep <unit>", all of it as
// arguments of systemctl (the "|" and "grep" act as unit patterns).
Result<bool> UnitInstalled(const core::Platform& p, std::string_view unit) {
  auto r = Run(p, {"sudo", "systemctl", "list-unit-files", "|", "grep", std::string(unit)},
               core::Command::Output::kCombined);
  // A command that failed is an error, not "not installed": callers report the two differently.
  // False means that the listing succeeded without naming the unit.
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok()) return Fail(ErrorKind::kUnknown, r->Describe());
  return r->out.find(unit) != std::string::npos;
}

bool IsLoopbackV4(std::string_view ip) { return ip.starts_with("127."); }

// Writes a rendered file whole; a refused rendering is the error.
Status WriteRendered(const core::Platform& p, std::string_view path,
                     const Result<std::string>& text) {
  // A refused text returns before the path is touched, so the file already there stays as it is.
  if (!text) return std::unexpected(text.error());
  return core::WriteFileAtomic(p.paths.Resolve(path), *text, kNetworkFileMode);
}

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and other bytes pass
// unchanged.
char Lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool SsidLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The first differing byte decides alone, even when it differs only in case. "Hb" thus equals
    // both "ha" and "hb", although "ha" sorts before "hb": being equal does not carry over from
    // one pair to the next.
    if (a[i] != b[i]) return Lower(a[i]) < Lower(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

std::string ParseWirelessInterface(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view t = Trim(line);
    // The line is trimmed first because iw indents it: "\tInterface wlan0" gives the words
    // "Interface" and "wlan0".
    if (!t.starts_with("Interface")) continue;
    std::istringstream words{std::string(t)};
    std::string first, name;
    // The first line that has a second word settles the result. If that name is refused, the
    // answer is empty and later interfaces are not tried; a line without a name is passed over.
    if (words >> first >> name) return IsSafeInterfaceName(name) ? name : std::string();
  }
  return {};
}

std::string GetWirelessInterface(const core::Platform& p) {
  auto r = Run(p, {"iw", "dev"});
  if (!r || !r->Ok()) {
    log::Errorf("GetWirelessInterface Error: %s", r ? r->Describe() : r.error().message);
    return {};
  }
  std::string name = ParseWirelessInterface(r->out);
  if (name.empty()) log::Info("No wireless interface found.");
  return name;
}

bool CheckSoftAp(const core::Platform& p) {
  auto r = Run(p, {"iw", "list"}, core::Command::Output::kCombined);
  // A tool that cannot start, one that fails and a listing without "AP" all give false with the
  // same message, so the log does not tell them apart.
  if (r && r->Ok() && r->out.find("AP") != std::string::npos) return true;
  log::Info("This wireless interface does not support SoftAP.");
  return false;
}

bool ConfAp(const core::Platform& p, std::string_view iface, std::string_view ssid,
            std::string_view passphrase) {
  // The file has to be in place before the restart, since hostapd reads its configuration when it
  // starts. If the text is refused or the write fails, hostapd is not restarted and what was
  // running goes on.
  Status written = WriteRendered(p, kHostapdConfPath, RenderHostapdConf(iface, ssid, passphrase));
  if (!written) {
    log::Errorf("Error writing hostapd config file: %s", written.error());
    return false;
  }
  if (auto st = Systemctl(p, "restart", "hostapd"); !st) {
    log::Errorf("Error restarting hostapd: %s", st.error());
    return false;
  }
  log::Info("SoftAP started successfully.");
  return true;
}

void ConfigureDhcp(const core::Platform& p, std::string_view iface, std::string_view dhcp_range) {
  // "systemctl status" exits with 0 for a running unit and with 3 for a stopped one, so the stop
  // is skipped when there is nothing to stop.
  if (auto status = Run(p, {"systemctl", "status", "systemd-resolved"}); status && status->Ok()) {
    if (auto st = Systemctl(p, "stop", "systemd-resolved"); !st) {
      log::Errorf("Error stopping systemd-resolved: %s", st.error());
    }
  }
  // dnsmasq needs port 53, which systemd-resolved may have held until now. An already free port
  // also lands in this branch, because lsof exits non-zero when it lists nothing; the error is
  // therefore logged and the setup goes on.
  if (auto st = KillProcessUsingPort(p, 53); !st) {
    log::Errorf("Error killing process using port 53: %s", st.error());
  }
  Status written = WriteRendered(p, kDnsmasqConfPath, RenderDnsmasqConf(iface, dhcp_range));
  if (!written) {
    log::Errorf("Error writing dnsmasq config file: %s", written.error());
    return;
  }
  if (auto st = Systemctl(p, "restart", "dnsmasq"); !st) {
    log::Errorf("Error restarting dnsmasq: %s", st.error());
    return;
  }
  log::Info("Dnsmasq started successfully.");
}

Status KillProcessUsingPort(const core::Platform& p, int port) {
  auto fail = [](Error e) -> Status {
    log::Errorf("killProcessUsingPort Error: %s", e);
    return std::unexpected(std::move(e));
  };
  // With "-t" lsof prints bare process ids, which the loop below reads one by one. Standard error
  // is kept apart so that a warning is not taken for an id.
  auto r = Run(p, {"sudo", "lsof", "-t", "-i", ":" + std::to_string(port)});
  if (!r) return fail(std::move(r.error()));
  if (!r->Ok()) return fail(Error(ErrorKind::kUnknown, r->Describe()));
  std::istringstream in(r->out);
  for (std::string pid; in >> pid;) {
    // Only a process id goes on to kill; "-1" or a word could name far more than one process.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 10 ||
        std::stol(pid) <= 1) {
      return fail(Error(ErrorKind::kInvalidArgument, "invalid process id " + pid));
    }
    // The first failure ends the loop: processes killed before it stay killed, and the ids after
    // it are left alone.
    if (auto st = RunOk(p, {"sudo", "kill", "-9", pid}); !st) return fail(std::move(st.error()));
  }
  return {};
}

Status WriteWifiConfig(const core::Platform& p, std::string_view iface, std::string_view ssid,
                       std::string_view password) {
  // Only writes the file; nothing changes on the network until ApplyNetplanConfig runs.
  Status written = WriteRendered(p, kNetplanWifiPath, RenderNetplanWifi(iface, ssid, password));
  if (!written) {
    log::Errorf("Error writing wifi config file: %s", written.error());
    return written;
  }
  log::Info("Wifi config written successfully.");
  return {};
}

Status ApplyNetplanConfig(const core::Platform& p) {
  auto st = RunOk(p, {"sudo", "netplan", "apply"});
  if (!st) {
    log::Errorf("Error applying Netplan config: %s", st.error());
    return st;
  }
  log::Info("Netplan config applied successfully.");
  return {};
}

void RestoreDefaultWifiConfig(const core::Platform& p) {
  const std::string path = p.paths.Resolve(kNetplanWifiPath);
  // With no file there is no Wi-Fi setup to take back, so netplan is not applied either.
  if (!core::Exists(path)) {
    log::Info("No wifi config file found. Nothing to restore.");
    return;
  }
  // tee copies its standard input to the path, so the text is passed as input rather than as an
  // argument, and sudo gives tee the rights to write there. When the write fails, netplan is not
  // applied.
  auto r = Run(p, {"sudo", "tee", path}, core::Command::Output::kSeparate,
               std::string(kDefaultNetplanWifi));
  if (!r || !r->Ok()) {
    log::Errorf("Error writing wifi config file: %s", r ? r->Describe() : r.error().message);
    return;
  }
  (void)ApplyNetplanConfig(p);
}

Status StopHostapd(const core::Platform& p) { return Systemctl(p, "stop", "hostapd"); }
Status DisableHostapd(const core::Platform& p) { return Systemctl(p, "disable", "hostapd"); }
Status StopDnsmasq(const core::Platform& p) { return Systemctl(p, "stop", "dnsmasq"); }
Status DisableDnsmasq(const core::Platform& p) { return Systemctl(p, "disable", "dnsmasq"); }

// "ip addr add" fails when the interface already holds the address, so an error here need not mean
// that the address is missing.
Status SetDefaultIPAddress(const core::Platform& p, std::string_view ip, std::string_view iface) {
  return RunOk(p, {"sudo", "ip", "addr", "add", std::string(ip), "dev", std::string(iface)});
}

Status RemoveIPAddress(const core::Platform& p, std::string_view ip, std::string_view iface) {
  return RunOk(p, {"sudo", "ip", "addr", "del", std::string(ip), "dev", std::string(iface)});
}

bool CheckPhysicalNetworkInterfaces(const core::NetInterfaces& net) {
  auto list = net.List();
  // An interface list that cannot be read counts as having no network.
  if (!list) return false;
  for (const core::NetInterface& i : *list) {
    if (!i.up) continue;
    const std::string_view n = i.name;
    // These are prefixes, not whole names: "br" covers "br0" as well as "br-lan", and "lo" any
    // name that begins with it. Addresses on such interfaces exist without a link to the outside.
    if (n.starts_with("lo") || n.starts_with("docker") || n.starts_with("veth") ||
        n.starts_with("br")) {
      continue;
    }
    for (const core::InterfaceAddr& a : i.addrs) {
      std::string_view ip = a.ip;
      if (a.v6) {
        if (!ip.starts_with("::ffff:") || ip.find('.') == std::string_view::npos) continue;
        ip.remove_prefix(7);
      }
      if (!IsLoopbackV4(ip)) return true;
    }
  }
  return false;
}

void CheckNetworkManager(const core::Platform& p) {
  auto installed = UnitInstalled(p, "NetworkManager.service");
  if (!installed) {
    log::Errorf("Error checking NetworkManager: %s",
                "error checking NetworkManager: " + installed.error().message);
    return;
  }
  if (!*installed) {
    log::Info("NetworkManager not found.");
    return;
  }
  // Gives no value on success, else the reason: the start error, or the tool's own output, which
  // holds its error messages because the two streams are combined.
  auto describe = [&](std::string_view verb) -> std::optional<std::string> {
    auto r = Run(p, {"sudo", "systemctl", std::string(verb), "NetworkManager"},
                 core::Command::Output::kCombined);
    if (!r) return r.error().message;
    if (!r->Ok()) return r->out;
    return std::nullopt;
  };
  // Stopping ends the running service, disabling keeps it from coming back at boot. If the stop
  // fails, the unit is not disabled.
  if (auto out = describe("stop")) {
    log::Error("error stopping NetworkManager: " + *out);
    return;
  }
  if (auto out = describe("disable")) {
    log::Error("error disabling NetworkManager: " + *out);
    return;
  }
  log::Info("NetworkManager stopped and disabled successfully.");
}

Status CheckAndStartSystemdResolved(const core::Platform& p) {
  constexpr std::string_view kUnit = "systemd-resolved.service";
  auto installed = UnitInstalled(p, kUnit);
  if (!installed) {
    return Fail(ErrorKind::kUnknown,
                "error checking systemd-resolved: error checking "
                "systemd-resolved.service: " +
                    installed.error().message);
  }
  if (!*installed) return Fail(ErrorKind::kNotFound, "systemd-resolved service not found");
  auto active = Run(p, {"sudo", "systemctl", "is-active", std::string(kUnit)});
  // "is-active" answers with its exit status: 0 for active, 3 for not active. Both are valid
  // answers, so Ok() alone would not do; other codes, a time-out and a failed start are errors.
  if (!active || (active->exit_code != 0 && active->exit_code != 3) || active->timed_out) {
    return Fail(ErrorKind::kUnknown,
                "error checking systemd-resolved: error checking systemd-resolved status: " +
                    (active ? active->Describe() : active.error().message));
  }
  if (active->exit_code == 0) return {};
  if (auto st = Systemctl(p, "start", kUnit); !st) {
    return Fail(ErrorKind::kUnknown, "error starting systemd-resolved: " + st.error().message);
  }
  log::Info("starting systemd-resolved successful");
  return {};
}

void UnmaskHostapd(const core::Platform& p) {
  constexpr std::string_view kService = "hostapd";
  auto r = Run(p, {"systemctl", "is-enabled", std::string(kService)});
  if (!r || !r->Ok()) {
    const std::string why = r ? r->Describe() : r.error().message;
    log::Errorf("check masked error is %s", r ? r->err : why);
    log::Errorf("Error checking service status: %v\n", why);
    return;
  }
  if (r->out != "masked\n") {
    log::Infof("Service %s is not masked.\n", kService);
    return;
  }
  log::Infof("Service %s is masked, unmasking...\n", kService);
  if (auto st = RunOk(p, {"systemctl", "unmask", std::string(kService)}); !st) {
    log::Errorf("Error unmasking service: %v\n", st.error());
    return;
  }
  log::Infof("Service %s has been successfully unmasked.\n", kService);
}

std::vector<std::string> ParseScan(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The last line needs no line break: end then becomes text.size() and start text.size() + 1,
  // which ends the loop. Empty text is read as one empty line and yields no names.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find("ESSID:") == std::string_view::npos) continue;
    // The piece after the first ":" up to the next one.
    const size_t colon = line.find(':');
    // A line such as ESSID:"Home" leaves "Home" in quotes here, and the loops below strip them. A
    // hidden network shows as ESSID:"" and is dropped as empty.
    std::string_view piece = line.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    piece = Trim(piece);
    if (piece.empty()) continue;
    bool printable = true;
    for (unsigned char c : piece) printable = printable && c >= 32 && c <= 126;
    if (!printable) continue;
    bool seen = false;
    // A network with several access points shows up once for each of them; only its first
    // appearance is kept. The comparison is exact, so "Home" and "home" are two names.
    for (const auto& n : names) seen = seen || n == piece;
    if (!seen) names.emplace_back(piece);
  }
  return names;
}

void SortSsids(std::vector<std::string>& names) {
  // Insertion sort: the comparison is no strict weak order (names first differing only in
  // letter case count as equal), which std::sort may not be given.
  for (size_t i = 1; i < names.size(); ++i) {
    // A name moves left only past names it is strictly less than, so neighbours that compare
    // equal, such as "Home" and "home", keep the order of the scan. j falls with each step, so the
    // loop ends whatever the comparison says.
    for (size_t j = i; j > 0 && SsidLess(names[j], names[j - 1]); --j) {
      std::swap(names[j], names[j - 1]);
    }
  }
}

Result<std::vector<std::string>> ScanWifiNetworks(const core::Platform& p, std::string_view iface) {
  auto r = Run(p, {"iwlist", std::string(iface), "scan"}, core::Command::Output::kCombined);
  if (!r) return std::unexpected(std::move(r.error()));
  // A failed scan is an error, whereas a scan that finds no usable name returns an empty list.
  if (!r->Ok()) return Fail(ErrorKind::kUnknown, r->Describe());
  std::vector<std::string> names = ParseScan(r->out);
  SortSsids(names);
  return names;
}

}  // namespace keelbox::device
