/*
 * Checks how a client address is chosen from a list of interfaces, how the retrying form of that
 * choice spends its time, which interfaces count as physical, and how prefix lengths become hex
 * masks. Small helpers build the interface records, and a network source then hands them to the
 * code under test. A fixed list serves where one answer is enough; a scripted source serves where
 * answers must change between calls or fail. The retry tests use a manual clock and read the waits
 * from how far it has moved.
 */
#include "device/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/format.h"

namespace keelbox::device {
namespace {

using namespace std::chrono_literals;
using core::InterfaceAddr;
using core::NetInterface;

// The last field tells the families apart: false here, true in V6. The code under test is given
// this flag along with the text of the address.
InterfaceAddr V4(const char* ip, int prefix) { return {ip, prefix, "", false}; }
InterfaceAddr V6(const char* ip, int prefix) { return {ip, prefix, "", true}; }

// One argument sets both up and running, so a down interface is also not running. The loopback and
// point-to-point flags are left for the caller to set.
NetInterface Iface(const char* name, const char* mac, std::vector<InterfaceAddr> addrs,
                   bool up = true) {
  NetInterface n;
  n.name = name;
  n.up = up;
  n.running = up;
  n.mac = mac;
  n.addrs = std::move(addrs);
  return n;
}

NetInterface Loopback() {
  NetInterface n = Iface("lo", "", {V4("127.0.0.1", 8), V6("::1", 128)});
  n.loopback = true;
  return n;
}

// Answers from a list of results, one per call, repeating the last.
class SequenceNet final : public core::NetInterfaces {
 public:
  // Needs at least one answer, because List() uses size() - 1 as its last index.
  explicit SequenceNet(std::vector<Result<std::vector<NetInterface>>> answers)
      : answers_(std::move(answers)) {}
  Result<std::vector<NetInterface>> List() const override {
    // The index stops at the last answer while the counter goes on: with three answers, calls one
    // to four use indexes 0, 1, 2, 2 and calls() then gives 4.
    const size_t i = std::min(calls_++, answers_.size() - 1);
    return answers_[i];
  }
  size_t calls() const { return calls_; }

 private:
  std::vector<Result<std::vector<NetInterface>>> answers_;
  // Mutable because List() is const in the interface but has to count its calls.
  mutable size_t calls_ = 0;
};

TEST(ClientAddressTest, FirstIpv4OfAnUpNonVirtualInterface) {
  // Each entry before wlan0 is ruled out by being loopback, virtual by name, or down. In wlan0 the
  // IPv4 address has to be found behind an IPv6 one, and eth1 would qualify too, so the result
  // also shows that the earlier interface wins.
  core::FixedNetInterfaces net({
      Loopback(),
      Iface("docker0", "02:42:ac:11:00:01", {V4("172.17.0.1", 16)}),
      Iface("br-5f2a", "02:42:00:00:00:02", {V4("172.18.0.1", 16)}),
      Iface("veth12", "02:42:00:00:00:03", {V4("172.19.0.1", 16)}),
      Iface("eth0", "aa:bb:cc:dd:ee:01", {V4("192.168.1.9", 24)}, /*up=*/false),
      Iface("wlan0", "aa:bb:cc:dd:ee:02", {V6("fe80::1", 64), V4("10.0.0.7", 8)}),
      Iface("eth1", "aa:bb:cc:dd:ee:03", {V4("10.0.0.8", 8)}),
  });
  auto found = GetClientIPAndMAC(net);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ip, "10.0.0.7");
  EXPECT_EQ(found->mac, "aa:bb:cc:dd:ee:02");
}

TEST(ClientAddressTest, Ipv4MappedAddressesCountAndLoopbackAddressesDoNot) {
  core::FixedNetInterfaces net({
      Iface("eth0", "", {V4("127.0.1.1", 8), V6("::ffff:192.168.5.4", 120)}),
  });
  auto found = GetClientIPAndMAC(net);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ip, "192.168.5.4");
  EXPECT_EQ(found->mac, "");
}

TEST(ClientAddressTest, NoAddressIsAnError) {
  core::FixedNetInterfaces net(
      {Loopback(), Iface("eth0", "aa:bb:cc:dd:ee:01", {V6("2001:db8::5", 64)})});
  auto found = GetClientIPAndMAC(net);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "can not find the client ip address");
}

TEST(ClientAddressRetryTest, RetriesEverySecondUntilAnAddressAppears) {
  const std::vector<NetInterface> without = {Loopback()};
  const std::vector<NetInterface> with = {Iface("eth0", "aa:bb:cc:dd:ee:01", {V4("10.1.1.1", 24)})};
  // A listing without a usable address and a listing that fails must both lead to another attempt.
  SequenceNet net({without, Fail(ErrorKind::kIo, "netlink"), with});
  core::ManualClock clock;
  const auto start = clock.Now();
  auto found = GetClientIPAndMACWithRetry(net, clock);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ip, "10.1.1.1");
  EXPECT_EQ(net.calls(), 3u);
  // Three attempts have two waits of one second between them, at 0 s, 1 s and 2 s.
  EXPECT_EQ(clock.Now() - start, 2s);
}

TEST(ClientAddressRetryTest, GivesUpAfterThreeAttempts) {
  SequenceNet net({std::vector<NetInterface>{Loopback()}});
  core::ManualClock clock;
  auto found = GetClientIPAndMACWithRetry(net, clock);
  ASSERT_FALSE(found.has_value());
  // The error after the last attempt has its own text, not the one a single lookup gives.
  EXPECT_EQ(found.error().message, "failed to get client IP after multiple attempts");
  EXPECT_EQ(net.calls(), 3u);
}

TEST(PhysicalNetworkTest, AddressesOfPhysicalInterfacesWithHexMasks) {
  NetInterface tun = Iface("tun0", "", {V4("10.8.0.2", 32)});
  tun.point_to_point = true;
  // The link-local and multicast addresses of eth0 must drop out in both families. Unlike the
  // client lookup, a down interface such as enp3s0 is still reported.
  core::FixedNetInterfaces net({
      Loopback(),
      Iface("eth0", "aa:bb:cc:dd:ee:01",
            {V4("192.168.1.9", 24), V6("fe80::aabb:ccff:fedd:ee01", 64), V6("2001:db8::9", 64),
             V4("169.254.3.4", 16), V6("ff02::1", 128), V4("224.0.0.251", 32)}),
      Iface("enp3s0", "aa:bb:cc:dd:ee:02", {V4("10.0.0.2", 20)}, /*up=*/false),
      Iface("docker0", "02:42:ac:11:00:01", {V4("172.17.0.1", 16)}),
      Iface("vethab12", "02:42:00:00:00:03", {V4("172.19.0.1", 16)}),
      Iface("virbr0", "52:54:00:00:00:01", {V4("192.168.122.1", 24)}),
      tun,
  });
  auto infos = GetPhysicalNetworkInfo(net);
  ASSERT_TRUE(infos.has_value());
  // One row per kept address, in listing order. A /20 gives fffff000, and an IPv6 /64 gives
  // sixteen f digits followed by sixteen zeros.
  EXPECT_EQ(*infos,
            (std::vector<NetworkInfo>{
                {"aa:bb:cc:dd:ee:01", "192.168.1.9", "ffffff00", "eth0"},
                {"aa:bb:cc:dd:ee:01", "2001:db8::9", "ffffffffffffffff0000000000000000", "eth0"},
                {"aa:bb:cc:dd:ee:02", "10.0.0.2", "fffff000", "enp3s0"},
            }));
  EXPECT_EQ(core::Sprintf("%s", (*infos)[0]), "{aa:bb:cc:dd:ee:01 192.168.1.9 ffffff00 eth0}");
}

TEST(PhysicalNetworkTest, ListingErrorIsReturned) {
  SequenceNet net({Fail(ErrorKind::kIo, "getifaddrs: out of memory")});
  auto infos = GetPhysicalNetworkInfo(net);
  ASSERT_FALSE(infos.has_value());
  EXPECT_EQ(infos.error().message, "getifaddrs: out of memory");
}

TEST(VirtualInterfaceTest, NamesContainingAVirtualWordAnywhere) {
  // "MyDocker" shows that neither a prefix nor a capital letter hides the word. A bridge is
  // virtual as "br-1f2e" but not as plain "br0".
  struct Case {
    const char* name;
    bool virt;
  } cases[] = {{"docker0", true}, {"MyDocker", true}, {"veth9a", true},     {"br-1f2e", true},
               {"virbr0", true},  {"vnet3", true},    {"kube-ipvs0", true}, {"cni-kube", true},
               {"eth0", false},   {"br0", false},     {"wlan0", false},     {"enp3s0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsVirtualInterface(c.name), c.virt) << c.name;
}

TEST(MaskHexTest, PrefixLengthsAsMaskBytes) {
  EXPECT_EQ(MaskHex(24, false), "ffffff00");
  EXPECT_EQ(MaskHex(0, false), "00000000");
  EXPECT_EQ(MaskHex(32, false), "ffffffff");
  // 19 bits are two full bytes and three bits more, 11100000, which is e0.
  EXPECT_EQ(MaskHex(19, false), "ffffe000");
  EXPECT_EQ(MaskHex(128, true), std::string(32, 'f'));
  EXPECT_EQ(MaskHex(10, true), "ffc00000000000000000000000000000");
}

}  // namespace
}  // namespace keelbox::device
