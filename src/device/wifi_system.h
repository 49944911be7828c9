#pragma once

// The system side of Wi-Fi and the access point: each function runs one tool (by argument
// list, through "sudo" where the tool needs it) or writes one file, and logs its outcome.
// Failures are logged and, where the caller needs them, returned; none of them stops the
// sequence that called it.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net_interfaces.h"
#include "core/platform.h"

namespace keelbox::device {

// "iw" "dev": the first "Interface <name>" line gives the name; empty when there is none or the
// name is not a plain interface name.
std::string GetWirelessInterface(const core::Platform& p);
std::string ParseWirelessInterface(std::string_view iw_dev_output);

// "iw" "list" mentions "AP" among the supported modes.
bool CheckSoftAp(const core::Platform& p);

// Writes hostapd.conf and restarts hostapd; false on a failure of either.
bool ConfAp(const core::Platform& p, std::string_view iface, std::string_view ssid,
            std::string_view passphrase);

// Stops systemd-resolved when it runs, frees port 53, writes dnsmasq.conf and restarts dnsmasq.
void ConfigureDhcp(const core::Platform& p, std::string_view iface, std::string_view dhcp_range);

// Sends signal 9 to every process that "lsof" lists on the port; finding none is an error.
Status KillProcessUsingPort(const core::Platform& p, int port);

// Writes the netplan Wi-Fi file for joining `ssid`.
Status WriteWifiConfig(const core::Platform& p, std::string_view iface, std::string_view ssid,
                       std::string_view password);
Status ApplyNetplanConfig(const core::Platform& p);
// Puts the default netplan Wi-Fi file back (when there is one) and applies it.
void RestoreDefaultWifiConfig(const core::Platform& p);

Status StopHostapd(const core::Platform& p);
Status DisableHostapd(const core::Platform& p);
Status StopDnsmasq(const core::Platform& p);
Status DisableDnsmasq(const core::Platform& p);

Status SetDefaultIPAddress(const core::Platform& p, std::string_view ip, std::string_view iface);
Status RemoveIPAddress(const core::Platform& p, std::string_view ip, std::string_view iface);

// An interface that is up, not named "lo*", "docker*", "veth*" or "br*", holds a non-loopback
// IPv4 address (IPv4-mapped ones included).
bool CheckPhysicalNetworkInterfaces(const core::NetInterfaces& net);

// Stops and disables NetworkManager when it is installed.
void CheckNetworkManager(const core::Platform& p);
// Starts systemd-resolved when it is installed and not active.
Status CheckAndStartSystemdResolved(const core::Platform& p);
// Unmasks hostapd when "systemctl is-enabled" says it is masked.
void UnmaskHostapd(const core::Platform& p);

// The visible network names ("iwlist" <iface> "scan"), printable ASCII only, each once, sorted.
Result<std::vector<std::string>> ScanWifiNetworks(const core::Platform& p, std::string_view iface);
// The names of a scan output, in order of appearance, each once.
std::vector<std::string> ParseScan(std::string_view iwlist_output);
// Sorts by the first differing byte compared in lower case; on a common prefix the shorter
// name first.
void SortSsids(std::vector<std::string>& names);

}  // namespace keelbox::device
