/*
 * Turns the interface list from core::NetInterfaces into two answers: one client IPv4 address with
 * its MAC, or the list of addresses on physical interfaces. Both paths first parse an address text
 * into one 16-byte form, so IPv4 and IPv4-mapped IPv6 pass through the same tests. Each path has
 * its own interface filter, and the two do not agree on all names. No state is kept here: each
 * call asks for the list again, which is what lets the retry see an address that appeared
 * meanwhile.
 */
#include "device/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/format.h"
#include "core/log.h"

namespace keelbox::device {
namespace {

using namespace std::chrono_literals;

// An address in 16-byte form (IPv4 as IPv4-mapped IPv6), like the addresses of the system.
struct Ip {
  std::array<uint8_t, 16> b{};

  // The 4 IPv4 bytes when the address is IPv4 or IPv4-mapped.
  std::optional<std::array<uint8_t, 4>> V4() const {
    for (int i = 0; i < 10; ++i) {
      if (b[i] != 0) return std::nullopt;
    }
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  bool IsLoopback() const {
    if (auto v4 = V4()) return (*v4)[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    return b == kLoopback;
  }
  bool IsLinkLocalUnicast() const {
    if (auto v4 = V4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  bool IsLinkLocalMulticast() const {
    if (auto v4 = V4()) return (*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
    // The low four bits of the second byte are the scope and the high four are flags, so ff02 and
    // ff12 both match but ff05 does not.
    return b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  }
};

// Reads an address text ("10.0.0.2", "fe80::1", "fe80::1%eth0"); nullopt when it is none.
std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton takes no zone suffix, so it is cut off here. Without a '%' find gives npos and
  // substr keeps the whole text.
  std::string s(text.substr(0, text.find('%')));
  Ip ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.b[10] = 0xff;
    ip.b[11] = 0xff;
    // inet_pton writes network byte order, so a plain copy puts the first octet in b[12], where V4
    // reads it.
    std::memcpy(&ip.b[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string V4Text(const std::array<uint8_t, 4>& v4) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  return buf;
}

// This is a case-sensitive prefix test, so "br0" is skipped here although IsVirtualInterface,
// which looks for "br-", lets it pass.
bool SkippedForClientAddress(const core::NetInterface& iface) {
  const std::string_view name = iface.name;
  return name.starts_with("veth") || name.starts_with("docker") || name.starts_with("br") ||
         !iface.up || iface.loopback;
}

// "{2 eth0 aa:bb:cc:dd:ee:ff up|running}" per interface, in a list.
std::string InterfacesText(const std::vector<core::NetInterface>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& n = list[i];
    if (i > 0) out += ' ';
    std::string flags;
    auto flag = [&](bool on, const char* word) {
      if (!on) return;
      if (!flags.empty()) flags += '|';
      flags += word;
    };
    flag(n.up, "up");
    flag(n.running, "running");
    flag(n.loopback, "loopback");
    flag(n.point_to_point, "pointtopoint");
    out += core::Sprintf("{%d %s %s %s}", n.index, n.name, n.mac, flags);
  }
  out += ']';
  return out;
}

}  // namespace

void NetworkInfo::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names,
                     {{"MACAddress", mac_address},
                      {"IPAddress", ip_address},
                      {"SubnetMask", subnet_mask},
                      {"InterfaceName", interface_name}});
}

Result<ClientAddress> GetClientIPAndMAC(const core::NetInterfaces& net) {
  auto list = net.List();
  if (!list) return std::unexpected(std::move(list.error()));
  for (const auto& iface : *list) {
    if (SkippedForClientAddress(iface)) continue;
    for (const auto& addr : iface.addrs) {
      const auto ip = ParseIp(addr.ip);
      if (!ip || ip->IsLoopback()) continue;
      // An IPv6 address falls through to the next one. Link-local IPv4 is accepted here, unlike in
      // GetPhysicalNetworkInfo.
      if (const auto v4 = ip->V4()) return ClientAddress{V4Text(*v4), iface.mac};
    }
  }
  return Fail(ErrorKind::kNotFound, std::string(kNoClientIp));
}

Result<ClientAddress> GetClientIPAndMACWithRetry(const core::NetInterfaces& net,
                                                 core::Clock& clock) {
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto found = GetClientIPAndMAC(net);
    if (found && !found->ip.empty()) return found;
    // There is no pause after the last attempt, so a full failure sleeps two seconds in all. The
    // error of each attempt, a failed listing included, is dropped for the fixed one below.
    if (attempt < kAttempts) clock.Sleep(1s);
  }
  return Fail(ErrorKind::kNotFound, std::string(kNoClientIpAfterRetries));
}

Result<std::vector<NetworkInfo>> GetPhysicalNetworkInfo(const core::NetInterfaces& net) {
  auto list = net.List();
  if (!list) return std::unexpected(std::move(list.error()));
  log::Infof("interfaces is %s", InterfacesText(*list));
  std::vector<NetworkInfo> infos;
  for (const auto& iface : *list) {
    if (iface.loopback || iface.point_to_point || IsVirtualInterface(iface.name)) {
      log::Infof("Skipping interface: %s\n", iface.name);
      continue;
    }
    for (const auto& addr : iface.addrs) {
      const auto ip = ParseIp(addr.ip);
      if (!ip || ip->IsLoopback() || ip->IsLinkLocalMulticast() || ip->IsLinkLocalUnicast()) {
        continue;
      }
      // The address text goes out as it was listed, any zone suffix included; the parsed form
      // serves only the filter.
      infos.push_back({iface.mac, addr.ip, MaskHex(addr.prefix_len, addr.v6), iface.name});
    }
  }
  log::Infof("networkInfoList is %s", infos);
  return infos;
}

bool IsVirtualInterface(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"docker", "veth", "br-", "virbr", "vnet", "kube"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskHex(int prefix_len, bool v6) {
  const int bytes = v6 ? 16 : 4;
  // Out-of-range lengths are clamped: for IPv4, 40 counts as 32 and -1 as 0.
  int bits = std::clamp(prefix_len, 0, bytes * 8);
  std::string out;
  out.reserve(static_cast<size_t>(bytes) * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    // Each byte takes up to 8 of the remaining bits. An IPv4 length of 20 takes 8, 8, 4 and 0,
    // giving ff, ff, f0 and 00, so "fffff000".
    const int take = std::min(bits, 8);
    bits -= take;
    const auto byte = static_cast<uint8_t>(take == 0 ? 0 : (0xff << (8 - take)) & 0xff);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

}  // namespace keelbox::device
