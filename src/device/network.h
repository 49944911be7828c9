#pragma once

// The device's own network addresses, read through the interface seam.

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/net_interfaces.h"

namespace keelbox::device {

// One address of a physical interface.
struct NetworkInfo {
  std::string mac_address;     // "aa:bb:cc:dd:ee:ff", empty without a hardware address
  std::string ip_address;      // "192.168.1.7", "2001:db8::7"
  std::string subnet_mask;     // hexadecimal mask bytes: "ffffff00"
  std::string interface_name;  // "eth0"

  void FormatV(std::string& out, bool with_names) const;
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

struct ClientAddress {
  std::string ip;   // IPv4 text
  std::string mac;  // MAC text of its interface, may be empty
};

inline constexpr std::string_view kNoClientIp = "can not find the client ip address";
inline constexpr std::string_view kNoClientIpAfterRetries =
    "failed to get client IP after multiple attempts";

// The first non-loopback IPv4 address (IPv4-mapped IPv6 included) of an interface that is up,
// not loopback and not named "veth*", "docker*" or "br*", in the order the system lists them.
Result<ClientAddress> GetClientIPAndMAC(const core::NetInterfaces& net);

// GetClientIPAndMAC up to three times, pausing one second (on `clock`) between attempts, until
// it gives an address.
Result<ClientAddress> GetClientIPAndMACWithRetry(const core::NetInterfaces& net,
                                                 core::Clock& clock);

// Every address of the physical interfaces (up or down): loopback, point-to-point and virtual
// interfaces are skipped, as are loopback, link-local unicast and link-local multicast
// addresses.
Result<std::vector<NetworkInfo>> GetPhysicalNetworkInfo(const core::NetInterfaces& net);

// True when the lower-cased name contains "docker", "veth", "br-", "virbr", "vnet" or "kube".
bool IsVirtualInterface(std::string_view name);

// The mask of a prefix length as lower-case hexadecimal bytes: 4 bytes for IPv4 ("ffffff00"
// for 24), 16 for IPv6.
std::string MaskHex(int prefix_len, bool v6);

}  // namespace keelbox::device
