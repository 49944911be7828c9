#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace keelbox::core {

struct InterfaceAddr {
  std::string ip;       // "192.168.1.7" or "fe80::1"
  int prefix_len = 0;   // 24
  std::string netmask;  // "255.255.255.0" for IPv4, empty for IPv6
  bool v6 = false;
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool running = false;  // carrier present
  bool loopback = false;
  bool point_to_point = false;  // a point-to-point link (tunnels, PPP)
  std::string mac;  // "aa:bb:cc:dd:ee:ff", empty when the interface has none
  std::vector<InterfaceAddr> addrs;
};

// The host's network interfaces.
class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  virtual Result<std::vector<NetInterface>> List() const = 0;
};

// Reads the interfaces with getifaddrs.
class SystemNetInterfaces final : public NetInterfaces {
 public:
  Result<std::vector<NetInterface>> List() const override;
};

// A fixed list, for tests and the demo.
class FixedNetInterfaces final : public NetInterfaces {
 public:
  explicit FixedNetInterfaces(std::vector<NetInterface> list) : list_(std::move(list)) {}
  Result<std::vector<NetInterface>> List() const override { return list_; }

 private:
  std::vector<NetInterface> list_;
};

}  // namespace keelbox::core
