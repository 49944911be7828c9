#pragma once

// The files written for the network tools when the device joins a Wi-Fi network or opens its
// own access point, rendered as whole texts. A value that would change the meaning of a file
// (a line break in a hostapd value, a leading dash in a YAML key, ...) is refused, never
// written: a network name or pass phrase can never become a line of its own.

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::device {

inline constexpr std::string_view kHostapdConfPath = "/etc/hostapd/hostapd.conf";
inline constexpr std::string_view kDnsmasqConfPath = "/etc/dnsmasq.conf";
inline constexpr std::string_view kNetplanWifiPath = "/etc/netplan/00-installer-config-wifi.yaml";
inline constexpr unsigned kNetworkFileMode = 0644;

// What replaces the Wi-Fi file when the access point is set up (86 bytes).
inline constexpr std::string_view kDefaultNetplanWifi =
    "# This is the network config written by 'subiquity'\n"
    "network:\n"
    "  version: 2\n"
    "  wifis: {}\n";

// A network interface name as the kernel allows it and as it may stand in a file or after an
// option: 1 to 15 bytes of letters, digits, "_", "-", "." and "@", not beginning with "-".
bool IsSafeInterfaceName(std::string_view name);

// hostapd.conf of the access point. The name must be 1 to 32 bytes without control
// characters; the pass phrase 8 to 63 printable ASCII characters (what WPA2 accepts).
Result<std::string> RenderHostapdConf(std::string_view iface, std::string_view ssid,
                                      std::string_view passphrase);

// dnsmasq.conf of the access point: its DHCP server on `iface` with `dhcp_range`, which must be
// non-empty and free of control characters.
Result<std::string> RenderDnsmasqConf(std::string_view iface, std::string_view dhcp_range);

// The netplan file that joins `ssid` with `password`; both are written as YAML double-quoted
// scalars, so any bytes are kept as they are. Only the interface name is checked.
Result<std::string> RenderNetplanWifi(std::string_view iface, std::string_view ssid,
                                      std::string_view password);

// `value` as a YAML double-quoted scalar: quotes included; backslash, double quote and the
// control characters escaped.
std::string YamlQuoted(std::string_view value);

}  // namespace keelbox::device
