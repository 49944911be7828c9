// Wi-Fi through the real daemon on a sandbox root: the networks in reach, joining one with a
// hostile name and pass phrase, and going back to the access point, all against the stub tools.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/net_interfaces.h"
#include "device/wifi_files.h"
#include "device/wifi_system.h"
#include "fakes/wifi_cipher.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Ok(const std::string& result) {
  return R"({"code":200,"message":"Response success","result":)" + result + "}";
}

class DaemonWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.Start();
    ASSERT_TRUE(WaitForHttp(sb_.Port(), "/v1/get_crest_info"));
  }
  // Waits until the device record's Wi-Fi state is one of the final words; the last answer.
  std::string WaitForChange() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string info;
    while (std::chrono::steady_clock::now() < until) {
      info = HttpBody(HttpExchange(sb_.Port(), "GET", "/v1/get_device_info"));
      if (info.find(R"("wifi_state":"finish")") != std::string::npos ||
          info.find(R"("wifi_state":"failed")") != std::string::npos) {
        return info;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return info;
  }
  std::string Post(const std::string& path, const std::string& body) {
    return HttpBody(HttpExchange(sb_.Port(), "POST", path, body));
  }

  Sandbox sb_;
};

TEST_F(DaemonWifiTest, JoinANetworkAndGoBackToTheAccessPoint) {
  EXPECT_EQ(HttpBody(HttpExchange(sb_.Port(), "GET", "/v1/detected_wifi")),
            Ok(R"({"detected_net":["Attic 5G","cafe-guest","Home Network"]})"));

  // A name and pass phrase that would break a command line or a file if either were pasted in.
  const std::string ssid = "--Home \"Zq9net\"\n  x: y";
  const std::string pass = "-p\"\n  wifis: {}\\";
  const std::string cipher = fakes::EncryptWifiPassword(pass, Unhex(sb_.Env()["KEELBOX_WIFI_KEY"]));
  EXPECT_EQ(
      Post("/v1/set_wifi", R"({"ssid":"--Home \"Zq9net\"\n  x: y","password":")" + cipher + "\"}"),
      Ok(R"("wifi is being configured")"));
  const std::string joined = WaitForChange();

  // The sandbox sees the host's interfaces: with a network the change succeeds at once (as with
  // Ethernet), without one it falls back to the access point after three scaled minutes.
  const bool online = device::CheckPhysicalNetworkInterfaces(core::SystemNetInterfaces());
  const std::string netplan = ReadFile(sb_.Path(std::string(device::kNetplanWifiPath)));
  if (online) {
    EXPECT_NE(joined.find(R"("wifi_state":"finish")"), std::string::npos) << joined;
    EXPECT_EQ(netplan, device::RenderNetplanWifi("wlan0", ssid, pass).value());
  } else {
    EXPECT_NE(joined.find(R"("wifi_state":"failed")"), std::string::npos) << joined;
    EXPECT_EQ(netplan, device::kDefaultNetplanWifi);
  }
  std::string log = ReadFile(sb_.Path("/stub.log"));
  EXPECT_NE(log.find("sudo\tnetplan\tapply\n"), std::string::npos);
  EXPECT_NE(log.find("sudo\tip\taddr\tdel\t192.168.4.1\tdev\twlan0\n"), std::string::npos);
  EXPECT_EQ(log.find("Zq9net"), std::string::npos) << log;  // the name is in no command
  EXPECT_EQ(log.find("wifis"), std::string::npos);          // nor the pass phrase

  EXPECT_EQ(Post("/v1/restore_ap", ""), Ok(R"("ap is being configured")"));
  const std::string ap = WaitForChange();
  EXPECT_NE(ap.find(R"("wifi_state":"finish")"), std::string::npos) << ap;
  const size_t at = ap.find(R"("ap_ssid":")");
  ASSERT_NE(at, std::string::npos);
  const std::string ap_ssid = ap.substr(at + 11, ap.find('"', at + 11) - at - 11);
  EXPECT_NE(ap_ssid.find('-'), std::string::npos) << ap;
  EXPECT_EQ(ReadFile(sb_.Path(std::string(device::kHostapdConfPath))),
            device::RenderHostapdConf("wlan0", ap_ssid, "tessel-setup").value());
  EXPECT_EQ(ReadFile(sb_.Path(std::string(device::kDnsmasqConfPath))),
            "interface=wlan0\ndhcp-range=192.168.4.10,192.168.4.100,12h\n");
  EXPECT_EQ(ReadFile(sb_.Path(std::string(device::kNetplanWifiPath))), device::kDefaultNetplanWifi);
  log = ReadFile(sb_.Path("/stub.log"));
  EXPECT_NE(log.find("sudo\tsystemctl\trestart\thostapd\n"), std::string::npos);
  EXPECT_NE(log.find("sudo\tsystemctl\trestart\tdnsmasq\n"), std::string::npos);
  EXPECT_NE(log.find("sudo\tip\taddr\tadd\t192.168.4.1\tdev\twlan0\n"), std::string::npos);
}

}  // namespace
}  // namespace keelbox::testing
