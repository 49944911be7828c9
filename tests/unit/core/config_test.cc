/*
 * Checks how two configuration formats become typed settings: JSON decoded into a proto::ZConfig,
 * and YAML mapped into a ServerConfig. The JSON tests pass text straight to ParseCfgConfigText.
 * The server tests chain the two steps: a ZConfig decoded from JSON goes to InitConfig together
 * with a root directory and an EnvSettings, and these three decide which YAML file is read.
 * MapServerConfig is also tested alone on a text, to show what is left in the result after a
 * partial failure.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.h"
#include "zconfig.pb.h"

namespace keelbox::core {
namespace {

namespace fs = std::filesystem;

TEST(ParseCfgConfigTest, DecodesThroughTheJsonMapping) {
  // One text covers several decoding rules. A field is found under its proto name (self_id) or its
  // JSON name (rentId), a quoted number such as "2048" fills an integer field, and unknown keys
  // are skipped both at the top level and, with all they contain, inside a known message.
  auto cfg = ParseCfgConfigText(R"({
    "dbConfig": {"db": "/opt/keelbox/db/", "config": "/opt/keelbox/app/config"},
    "space": {"self_id": "s1", "rentId": "r1"},
    "deploy": {"systemLog": "/var/log/keelbox", "redis": true, "device_type": "crest",
               "notAKey": {"deep": [1, 2]}},
    "mpdSerJson": {"default_miner_size": "2048", "supportTLS": true},
    "minerPool": {"defaultSysSize": 64},
    "httpCliConfig": {"keepAlive": "30"},
    "somethingNew": 1
  })");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  const proto::ZConfig& c = **cfg;
  EXPECT_TRUE(c.has_dbconfig());
  EXPECT_EQ(c.dbconfig().db(), "/opt/keelbox/db/");
  EXPECT_EQ(c.space().self_id(), "s1");
  EXPECT_EQ(c.space().rent_id(), "r1");
  EXPECT_EQ(c.deploy().system_log(), "/var/log/keelbox");
  EXPECT_TRUE(c.deploy().redis());
  EXPECT_EQ(c.deploy().device_type(), "crest");
  EXPECT_EQ(c.mpdserjson().default_miner_size(), 2048);
  EXPECT_TRUE(c.mpdserjson().supporttls());
  EXPECT_EQ(c.minerpool().default_sys_size(), 64);
  EXPECT_EQ(c.httpcliconfig().keepalive(), 30u);
  // The text has no broker key, so the message is absent. Its accessor still returns a default
  // instance, which is why enable() can be read without a presence check.
  EXPECT_FALSE(c.has_broker());
  EXPECT_FALSE(c.broker().enable());
}

// Tolerance for unknown keys must not extend to bad values under known ones. The last text fails
// for another reason: its outer brace is not closed.
TEST(ParseCfgConfigTest, RejectsKnownKeysOfTheWrongType) {
  const char* bad[] = {
      R"({"deploy": {"redis": "true"}})",
      R"({"deploy": {"mode": 5}})",
      R"({"minerPool": {"defaultSysSize": "sixty"}})",
      R"({"minerPool": {"defaultSysSize": 1.5}})",
      R"({"broker": "on"})",
      R"({"deploy": {"redis": true})",
  };
  for (const char* json : bad) {
    EXPECT_FALSE(ParseCfgConfigText(json).has_value()) << json;
  }
}

TEST(ParseCfgConfigTest, MissingFileIsAnError) {
  auto cfg = ParseCfgConfig("/nonexistent/config.json");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().message.find("/nonexistent/config.json"), std::string::npos);
}

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "conf");
    // The configured directory begins with a slash, yet the files lie in dir_/conf, so InitConfig
    // has to resolve it below the Paths root and not as an absolute path.
    auto z = ParseCfgConfigText(R"({"dbConfig": {"config": "/conf"}})");
    zconfig_ = std::move(*z);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before InitConfig reads it.
    std::ofstream(dir_ / "conf" / name) << text;
  }

  fakes::TempDir dir_{"keelbox-cfg"};
  std::unique_ptr<proto::ZConfig> zconfig_;
  EnvSettings env_;  // ENV unset
};

TEST_F(ServerConfigTest, EnvironmentNameChoosesTheFile) {
  Write("application.local.yml", "port: 1\n");
  Write("application.prod.yml", "port: 2\n");
  Write("application..yml", "port: 3\n");
  // The port tells which file was read. An unset name falls back to "local", while an empty one is
  // used as it is and gives "application..yml".
  struct Case {
    const char* env;  // nullptr: unset
    int64_t port;
  } cases[] = {{nullptr, 1}, {"prod", 2}, {"", 3}};
  for (const auto& c : cases) {
    EnvSettings env;
    if (c.env != nullptr) env.env_name = c.env;
    ServerConfig out;
    ASSERT_TRUE(InitConfig(zconfig_.get(), Paths(dir_.path()), env, out).has_value());
    EXPECT_EQ(out.port, c.port) << (c.env ? c.env : "(unset)");
  }
}

TEST_F(ServerConfigTest, KeysAreComparedWithoutRegardToCase) {
  Write("application.local.yml",
        "Port: 8080\nSALT: pepper\ndataSource:\n  drivername: sqlite3\n  Database: keelbox.db\n"
        "  HOST: 127.0.0.1\n  port: '3306'\n  userName: root\n  loc: Asia/Shanghai\n");
  ServerConfig out;
  ASSERT_TRUE(InitConfig(zconfig_.get(), Paths(dir_.path()), env_, out).has_value());
  EXPECT_EQ(out.port, 8080);
  EXPECT_EQ(out.salt, "pepper");
  EXPECT_EQ(out.datasource.driver_name, "sqlite3");
  EXPECT_EQ(out.datasource.database, "keelbox.db");
  EXPECT_EQ(out.datasource.host, "127.0.0.1");
  EXPECT_EQ(out.datasource.port, 3306);
  EXPECT_EQ(out.datasource.username, "root");
  EXPECT_EQ(out.datasource.loc, "Asia/Shanghai");
}

TEST_F(ServerConfigTest, UnreadableOrInvalidFileStopsStartUp) {
  ServerConfig out;
  EXPECT_FALSE(InitConfig(zconfig_.get(), Paths(dir_.path()), env_, out).has_value());
  Write("application.local.yml", "port: [1,\n");
  EXPECT_FALSE(InitConfig(zconfig_.get(), Paths(dir_.path()), env_, out).has_value());
}

TEST(MapServerConfigTest, AFieldThatDoesNotMapKeepsTheOthers) {
  ServerConfig out;
  // "eighty" cannot become a number, so the status names port and the field keeps 0, but the keys
  // after it are still mapped.
  auto st = MapServerConfig("port: eighty\nsalt: s\ndatasource:\n  driverName: mysql\n", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("port"), std::string::npos);
  EXPECT_EQ(out.port, 0);
  EXPECT_EQ(out.salt, "s");
  EXPECT_EQ(out.datasource.driver_name, "mysql");
}

TEST(InitConfigTest, WithoutDbConfigTheServerConfigStaysAsItWas) {
  auto z = ParseCfgConfigText(R"({"deploy": {}})");
  ServerConfig out;
  // The 7 is a marker: it survives only if InitConfig returns success without touching the result.
  out.port = 7;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(InitConfig(z->get(), Paths("/"), EnvSettings{}, out).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DbConfig is nil");
  EXPECT_EQ(out.port, 7);
}

}  // namespace
}  // namespace keelbox::core
