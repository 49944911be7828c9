/*
 * Checks how LoadEnvSettings turns named environment values into an EnvSettings, without reading
 * the real process environment. The fixture fills a map with values that load successfully and
 * points a file-level pointer at it; the loader is given a lookup function that reads through that
 * pointer. A case therefore edits the map first and calls Load afterwards, and gets either the
 * settings or an error whose message names the setting at fault.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace keelbox::core {
namespace {

// FakeGetenv is a free function with no access to the fixture, so the map reaches it through this
// pointer. It does not own the map: SetUp must have run before a lookup, and the fixture must
// still be alive.
std::map<std::string, std::string>* g_env = nullptr;

const char* FakeGetenv(const char* name) {
  auto it = g_env->find(name);
  // An unset name gives null, but a name set to "" gives a pointer to an empty text, so cases can
  // tell the two apart. The pointer leads into the map's own string and holds only until that
  // entry is changed or erased.
  return it == g_env->end() ? nullptr : it->second.c_str();
}

class EnvSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigning the whole map also drops whatever an earlier table row added or erased, which is
    // why a loop may call SetUp again to start afresh.
    env_ = {
        {"KEELBOX_LOCAL_TOKEN_KEY", std::string(64, 'l')},
        {"KEELBOX_USER_TOKEN_KEY", std::string(64, 'u')},
        {"KEELBOX_PLATFORM_SIGN_TOKEN", std::string(16, 'p')},
        {"KEELBOX_POOL_SIGN_TOKEN", std::string(16, 'q')},
        {"KEELBOX_WIFI_KEY", "00112233445566778899aabbccddeeff"},
        {"KEELBOX_ADMIN_TOKEN_PREFIX", "ABCDEFGHIJK"},
    };
    g_env = &env_;
  }
  Result<EnvSettings> Load() { return LoadEnvSettings(&FakeGetenv); }

  std::map<std::string, std::string> env_;
};

TEST_F(EnvSettingsTest, ReadsSecretsAndDefaults) {
  auto s = Load();
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->local_token_key, std::string(64, 'l'));
  // The 32 hex digits become 16 raw bytes. The explicit length is needed because the first byte is
  // zero: built from the literal alone, the expected string would be empty.
  EXPECT_EQ(s->wifi_key,
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  EXPECT_EQ(s->redis_addr, "127.0.0.1:6379");
  EXPECT_EQ(s->redis_password, "");
  EXPECT_EQ(s->mqtt_ca_file, "");
  EXPECT_EQ(s->trusted_internal, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  EXPECT_EQ(s->mac_prefix, "");
  EXPECT_EQ(s->log_max_bytes, uint64_t{256} << 20);
}

TEST_F(EnvSettingsTest, OptionalSettingsOverrideDefaults) {
  // Blanks around an entry are trimmed and the trailing comma adds no empty entry, so this text
  // gives exactly two. They replace the default list rather than extend it.
  env_["KEELBOX_TRUSTED_INTERNAL"] = " 10.0.0.0/8 , 192.168.1.5,";
  env_["KEELBOX_REDIS_ADDR"] = "127.0.0.1:6380";
  env_["KEELBOX_MAC_PREFIX"] = "a1:b2:c3:d4:e";
  env_["KEELBOX_LOG_MAX_MB"] = "40";
  env_["KEELBOX_REDIS_PASSWORD"] = "redis-pass";
  env_["KEELBOX_MQTT_CA_FILE"] = "/etc/keelbox/mqtt-ca.pem";
  env_["HOME"] = "/home/keelbox";
  auto s = Load();
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->trusted_internal, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  EXPECT_EQ(s->redis_addr, "127.0.0.1:6380");
  EXPECT_EQ(s->redis_password, "redis-pass");
  EXPECT_EQ(s->mqtt_ca_file, "/etc/keelbox/mqtt-ca.pem");
  EXPECT_EQ(s->mac_prefix, "a1:b2:c3:d4:e");
  // The setting is given in units of 2^20 bytes, so 40 becomes 41943040.
  EXPECT_EQ(s->log_max_bytes, uint64_t{40} << 20);
  EXPECT_EQ(s->home, "/home/keelbox");
}

TEST_F(EnvSettingsTest, EnvNamesTheServerConfigurationAsItIs) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "local"}, {"prod", "prod"}, {"", ""}};
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      // The map is not reset between rows, so the unset row erases the name itself instead of
      // relying on being first.
      env_.erase("ENV");
    } else {
      env_["ENV"] = c.env;
    }
    auto s = Load();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->env_name, c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST_F(EnvSettingsTest, StorageDeploymentValuesAreEmptyUnlessSet) {
  auto unset = Load();
  ASSERT_TRUE(unset.has_value()) << unset.error().message;
  EXPECT_TRUE(unset->cloud_multiaddrs.empty());
  EXPECT_EQ(unset->overlay_peer1_id, "");
  EXPECT_EQ(unset->cbs_gateway_host, "");

  env_["KEELBOX_CLOUD_MULTIADDRS"] = "/ip4/198.51.100.7/tcp/4001, /dns4/cloud.example/tcp/4001";
  env_["KEELBOX_OVERLAY_PEER1_ID"] = "peer-one";
  env_["KEELBOX_OVERLAY_PEER1_PUBKEY"] = "key-one";
  env_["KEELBOX_OVERLAY_PEER2_ID"] = "peer-two";
  env_["KEELBOX_OVERLAY_PEER2_PUBKEY"] = "key-two";
  env_["KEELBOX_CBS_GATEWAY_HOST"] = "cbs.example";
  auto s = Load();
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->cloud_multiaddrs, (std::vector<std::string>{"/ip4/198.51.100.7/tcp/4001",
                                                           "/dns4/cloud.example/tcp/4001"}));
  EXPECT_EQ(s->overlay_peer1_id, "peer-one");
  EXPECT_EQ(s->overlay_peer1_pubkey, "key-one");
  EXPECT_EQ(s->overlay_peer2_id, "peer-two");
  EXPECT_EQ(s->overlay_peer2_pubkey, "key-two");
  EXPECT_EQ(s->cbs_gateway_host, "cbs.example");
}

TEST_F(EnvSettingsTest, AMissingOrMalformedSettingIsNamed) {
  // An empty required value counts as missing, not invalid. The KEELBOX_WIFI_KEY row has the right
  // 32 characters and fails on its "zz"; the prefix row fails in lower case although the same 11
  // letters load in upper case.
  struct Case {
    const char* name;
    const char* value;  // nullptr: removed
    const char* want;
  } cases[] = {
      {"KEELBOX_LOCAL_TOKEN_KEY", nullptr, "missing required setting KEELBOX_LOCAL_TOKEN_KEY"},
      {"KEELBOX_USER_TOKEN_KEY", "short", "invalid setting KEELBOX_USER_TOKEN_KEY"},
      {"KEELBOX_POOL_SIGN_TOKEN", "", "missing required setting KEELBOX_POOL_SIGN_TOKEN"},
      {"KEELBOX_WIFI_KEY", "zz112233445566778899aabbccddeeff", "invalid setting KEELBOX_WIFI_KEY"},
      {"KEELBOX_ADMIN_TOKEN_PREFIX", "abcdefghijk", "invalid setting KEELBOX_ADMIN_TOKEN_PREFIX"},
      {"KEELBOX_MAC_PREFIX", "00:11", "invalid setting KEELBOX_MAC_PREFIX"},
      {"KEELBOX_LOG_MAX_MB", "0", "invalid setting KEELBOX_LOG_MAX_MB"},
      {"KEELBOX_LOG_MAX_MB", "12MB", "invalid setting KEELBOX_LOG_MAX_MB"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.value == nullptr) {
      env_.erase(c.name);
    } else {
      env_[c.name] = c.value;
    }
    auto s = Load();
    ASSERT_FALSE(s.has_value()) << c.name;
    // Finding the text at position 0 is a starts-with test, so a message may go on to give a
    // reason after the name.
    EXPECT_EQ(s.error().message.rfind(c.want, 0), 0u) << s.error().message;
    EXPECT_EQ(s.error().message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace keelbox::core
