/*
 * Runs the interface listing against the machine's real network configuration, relying on the
 * loopback interface.
 */
#include "core/net_interfaces.h"

#include <gtest/gtest.h>

namespace keelbox::core {
namespace {

TEST(SystemNetInterfacesTest, ListsTheLoopbackWithItsAddress) {
  SystemNetInterfaces ifaces;
  auto list = ifaces.List();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  const NetInterface* lo = nullptr;
  for (const auto& i : *list) {
    if (i.loopback) lo = &i;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0u);
  bool has_v4 = false;
  for (const auto& a : lo->addrs) {
    if (!a.v6 && a.ip == "127.0.0.1") {
      has_v4 = true;
      // An 8-bit prefix covers the first octet, so the mask must read 255.0.0.0. Other loopback
      // addresses are ignored.
      EXPECT_EQ(a.prefix_len, 8);
      EXPECT_EQ(a.netmask, "255.0.0.0");
    }
  }
  EXPECT_TRUE(has_v4);
}

}  // namespace
}  // namespace keelbox::core
