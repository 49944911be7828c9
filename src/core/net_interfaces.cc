/*
 * Turns the flat list of getifaddrs, where an interface appears once for each of its addresses,
 * into one record per interface. List walks the entries, has Find return or create the record for
 * the entry's name, and adds the MAC or IP address the entry carries. Records keep the order in
 * which the names first appear.
 */
#include "core/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/files.h"

namespace keelbox::core {
namespace {

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    for (int i = 0; i < 16; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  }
  return bits;
}

// The reference points into `list` and holds only until the next call, as push_back may move the
// elements. Index and flags come from the first entry with that name.
NetInterface& Find(std::vector<NetInterface>& list, const ifaddrs* ifa) {
  for (auto& i : list) {
    if (i.name == ifa->ifa_name) return i;
  }
  NetInterface n;
  n.name = ifa->ifa_name;
  n.index = ::if_nametoindex(ifa->ifa_name);
  n.up = (ifa->ifa_flags & IFF_UP) != 0;
  n.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
  n.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  n.point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
  list.push_back(std::move(n));
  return list.back();
}

}  // namespace

Result<std::vector<NetInterface>> SystemNetInterfaces::List() const {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return Fail(ErrorKind::kIo, "getifaddrs: " + ErrnoText(errno));
  }
  // Frees the list on every way out; the records keep their own copies of its texts.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);
  std::vector<NetInterface> list;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // Comes before the null check so that an interface without an address is still listed.
    NetInterface& iface = Find(list, ifa);
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      // The format takes exactly six bytes, 17 characters plus the terminator; other lengths leave
      // mac empty.
      if (ll->sll_halen == 6) {
        char mac[18];
        std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0],
                      ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                      ll->sll_addr[5]);
        iface.mac = mac;
      }
    } else if (sa->sa_family == AF_INET) {
      InterfaceAddr a;
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                  sizeof(text));
      a.ip = text;
      a.prefix_len = PrefixLen(ifa->ifa_netmask);
      if (ifa->ifa_netmask != nullptr) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr,
                    text, sizeof(text));
        a.netmask = text;
      }
      iface.addrs.push_back(std::move(a));
    } else if (sa->sa_family == AF_INET6) {
      InterfaceAddr a;
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof(text));
      a.ip = text;
      a.prefix_len = PrefixLen(ifa->ifa_netmask);
      a.v6 = true;
      iface.addrs.push_back(std::move(a));
    }
  }
  return list;
}

}  // namespace keelbox::core
