// The files written for hostapd, dnsmasq and netplan, against golden files; hostile network
// names and pass phrases either stay one value or are refused.
#include "device/wifi_files.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>

namespace keelbox::device {
namespace {

std::string Golden(const std::string& name) {
  // Opening in binary mode keeps line endings as they are, so the golden comparison is byte for
  // byte.
  std::ifstream in(std::string(KEELBOX_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A missing file also reads as an empty string, so this check names the file instead of leaving
  // only a long text difference. It is an EXPECT, so the caller still gets the empty text and its
  // comparison runs too.
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The network name and password that netplan reads back from a rendered file.
std::pair<std::string, std::string> ReadBack(const std::string& yaml, const std::string& iface) {
  const YAML::Node doc = YAML::Load(yaml);
  const YAML::Node aps = doc["network"]["wifis"][iface]["access-points"];
  // The access points form a map with the network name as its key. A name that broke out of its
  // quotes could add a second key, so exactly one entry is required before the first one is read.
  EXPECT_EQ(aps.size(), 1u);
  auto it = aps.begin();
  return {it->first.as<std::string>(), it->second["password"].as<std::string>()};
}

TEST(WifiFilesTest, MatchGoldenFiles) {
  EXPECT_EQ(RenderHostapdConf("wlan0", "crest-0123456789ab", "keelbox-ap-pass").value(),
            Golden("hostapd.conf"));
  EXPECT_EQ(RenderDnsmasqConf("wlan0", "192.168.4.2,192.168.4.20,255.255.255.0,24h").value(),
            Golden("dnsmasq.conf"));
  EXPECT_EQ(RenderNetplanWifi("wlan0", "Home Net", "s3cret pass").value(),
            Golden("netplan-wifi.yaml"));
  EXPECT_EQ(std::string(kDefaultNetplanWifi), Golden("netplan-default.yaml"));
  // The length is pinned apart from the golden file, so editing the constant and the file together
  // still fails here.
  EXPECT_EQ(kDefaultNetplanWifi.size(), 86u);
}

TEST(WifiFilesTest, HostileNamesStayOneYamlValue) {
  // The embedded quotes could close the YAML string early, the line break with two spaces could
  // start a key "evil", and the last backslash could escape the closing quote.
  const std::string ssid = "-x\"q\"\n  evil: 1\\";
  const std::string pass = "-p\"\nwifis: {}\\\t";
  const std::string yaml = RenderNetplanWifi("wlan0", ssid, pass).value();
  // The golden file fixes the exact escaping, while the read-back below shows that a YAML parser
  // recovers the same bytes.
  EXPECT_EQ(yaml, Golden("netplan-hostile.yaml"));
  EXPECT_EQ(ReadBack(yaml, "wlan0"), std::make_pair(ssid, pass));

  // The control-byte row passes a length of 5 because the string holds a NUL, which would
  // otherwise end it after three bytes. Unquoted, "null" would read back as no value and "{a:
  // [b]}" as a map.
  const struct {
    const char* name;
    std::string ssid, pass;
  } cases[] = {
      {"quotes", "\"'\"", "pa\"ss'word"},
      {"new lines", "a\nb\r\nc", "\n\n- x"},
      {"leading dashes", "--help", "-rf"},
      {"32-byte utf-8",
       "\xE5\xAE\xB6\xE5\xBA\xAD\xE7\xBD\x91\xE7\xBB\x9C\xE5\xAE\xB6\xE5\xBA\xAD"
       "\xE7\xBD\x91\xE7\xBB\x9C\xF0\x9F\x93\xB6\xF0\x9F\x93\xB6",
       "\xF0\x9F\x94\x91 key"},
      {"control bytes", std::string("a\x01\x7f\0z", 5), "#not a comment"},
      {"yaml words", "null", "{a: [b]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = RenderNetplanWifi("wlan0", c.ssid, c.pass).value();
    EXPECT_EQ(ReadBack(text, "wlan0"), std::make_pair(c.ssid, c.pass));
    // Nothing but the two value lines differs from the fixed layout.
    size_t lines = 0;
    // The comparison adds 1 for each line feed. The "new lines" row has two in its name and two in
    // its pass phrase, so writing them raw would give 13 instead of 9.
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 9u);
  }
}

TEST(WifiFilesTest, RefusesValuesThatWouldBreakALine) {
  const std::string ok_pass = "keelbox-ap-pass";
  // Each row breaks one rule and keeps the other arguments valid. "12345678\nwpa=0" is 14 bytes
  // long, so only its line break can refuse it, and the 7 and 64 character pass phrases lie just
  // outside the allowed length.
  const struct {
    const char* name;
    Result<std::string> got;
  } refused[] = {
      {"ssid with new line", RenderHostapdConf("wlan0", "ap\nwpa=0", ok_pass)},
      {"ssid with carriage return", RenderHostapdConf("wlan0", "ap\r", ok_pass)},
      {"empty ssid", RenderHostapdConf("wlan0", "", ok_pass)},
      {"33-byte ssid", RenderHostapdConf("wlan0", std::string(33, 'a'), ok_pass)},
      {"pass with new line", RenderHostapdConf("wlan0", "ap", "12345678\nwpa=0")},
      {"short pass", RenderHostapdConf("wlan0", "ap", "1234567")},
      {"64-char pass", RenderHostapdConf("wlan0", "ap", std::string(64, 'a'))},
      {"non-ascii pass", RenderHostapdConf("wlan0", "ap", "p\xC3\xA4sswort")},
      {"interface with new line", RenderHostapdConf("wl\nan0", "ap", ok_pass)},
      {"interface with leading dash", RenderNetplanWifi("-wlan0", "a", "b")},
      {"interface with colon", RenderNetplanWifi("wlan0: {}", "a", "b")},
      {"range with new line", RenderDnsmasqConf("wlan0", "1,2\nport=0")},
      {"empty range", RenderDnsmasqConf("wlan0", "")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.got.has_value());
  }
  // A 32-byte UTF-8 name is a valid access point name.
  EXPECT_TRUE(RenderHostapdConf("wlan0", "\xF0\x9F\x93\xB6" + std::string(28, 'x'), ok_pass));
}

}  // namespace
}  // namespace keelbox::device
