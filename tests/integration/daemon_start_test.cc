/*
 * Runs the real daemon binary in throwaway sandbox roots and checks what a start leaves behind:
 * database tables, the log file and its link, the captured output and the exit code. Files and
 * environment are changed before Start, because the daemon receives them at launch. A start that
 * should succeed is awaited through its output and ended with a signal; one that should fail, or
 * that only answers an option, ends by itself and is collected with Wait.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

namespace fs = std::filesystem;

// Opens read-only, so a missing database gives an empty set instead of being created by the check.
// Names beginning with sqlite_ are left out because SQLite makes those tables itself.
std::set<std::string> Tables(const fs::path& db_file) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when the open fails, so it is closed on this path too.
    sqlite3_close(db);
    return names;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return names;
}

// Compared as a whole set: a table added to the schema or dropped from it fails the test until
// this list follows.
const std::set<std::string> kTables = {
    "account",       "crest_global", "service",     "task",          "cyfs_bind",
    "storage_access_info", "miner_register", "version", "app",       "app_version",
    "app_sec",       "net_info",     "disk_info",   "friend",        "hc",
    "wallet_account", "storage_pool", "device_wallet", "stake_miner"};

TEST(DaemonStartTest, BringsUpDatabaseAndLogUnderTheRootAndStopsOnSigterm) {
  Sandbox sb;
  // Only the two configuration files: everything else must be created under the root.
  for (const char* dir : {"/opt/keelbox/data", "/var/log"}) fs::remove_all(sb.Path(dir));
  // The same paths on the host, outside the sandbox. Their state is noted rather than assumed
  // absent, so the test also passes on a machine where they exist.
  const bool outside_db_existed = fs::exists("/opt/keelbox/data/keelbox.db");
  const bool outside_log_existed = fs::exists("/var/log/keelbox/keelbox.log");

  sb.Start();
  ASSERT_TRUE(sb.WaitForOutput("Start to run keelbox...")) << sb.Stdout() << sb.Stderr();

  EXPECT_EQ(Tables(sb.Path("/opt/keelbox/data/keelbox.db")), kTables);

  fs::path link = sb.Path("/var/log/keelbox/keelbox.log");
  ASSERT_TRUE(fs::is_symlink(link));
  std::string target = fs::read_symlink(link).filename().string();
  // A search that may only match at position 0, which makes it a prefix test.
  EXPECT_EQ(target.rfind("keelbox.log.", 0), 0u) << target;
  // The prefix has 12 characters, so the whole name must have 22; the form of the last ten is not
  // checked.
  EXPECT_EQ(target.size(), std::string("keelbox.log.").size() + 10);
  std::string file_log = ReadFile(link);
  EXPECT_NE(file_log.find("\tINFO\t"), std::string::npos) << file_log;
  EXPECT_NE(file_log.find("\tStart to run keelbox..."), std::string::npos) << file_log;

  std::string out = sb.Stdout();
  EXPECT_NE(out.find("Initializing config..."), std::string::npos);
  EXPECT_NE(out.find("start database connection..."), std::string::npos);
  // The log file has tab-separated fields, while standard output carries JSON objects.
  EXPECT_NE(out.find("{\"level\":\"INFO\",\"ts\":\""), std::string::npos) << out;
  // Secrets never reach the log or standard output.
  std::string key = sb.Env()["KEELBOX_LOCAL_TOKEN_KEY"];
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(file_log.find(key), std::string::npos);

  // Zero means the daemon handled the signal and left by itself; being killed by SIGTERM would
  // give 128 + 15 = 143.
  EXPECT_EQ(sb.Stop(SIGTERM), 0) << sb.Stdout();
  EXPECT_EQ(fs::exists("/opt/keelbox/data/keelbox.db"), outside_db_existed);
  EXPECT_EQ(fs::exists("/var/log/keelbox/keelbox.log"), outside_log_existed);

  // A second start on the same day appends to the same file and keeps the tables.
  sb.Start();
  ASSERT_TRUE(sb.WaitForOutput("Start to run keelbox...")) << sb.Stderr();
  EXPECT_EQ(sb.Stop(SIGINT), 0);
  EXPECT_EQ(fs::read_symlink(link).filename().string(), target);
  std::string again = ReadFile(link);
  // The file must hold the line twice, once from each run. Searching on from first + 1 keeps the
  // first match from being counted again.
  size_t first = again.find("\tStart to run keelbox...");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(again.find("\tStart to run keelbox...", first + 1), std::string::npos);
  EXPECT_EQ(Tables(sb.Path("/opt/keelbox/data/keelbox.db")), kTables);
}

TEST(DaemonStartTest, MissingSecretStopsStartUpWithOneLineNamingIt) {
  Sandbox sb;
  // The daemon gets only the variables in Env, so erasing one here removes it even if the test
  // process has it set.
  sb.Env().erase("KEELBOX_WIFI_KEY");
  sb.Start();
  EXPECT_NE(sb.Wait(), 0);
  std::string all = sb.Stdout() + sb.Stderr();
  EXPECT_NE(all.find("KEELBOX_WIFI_KEY"), std::string::npos) << all;
  // No database file shows that start-up ended before the database was created.
  EXPECT_FALSE(fs::exists(sb.Path("/opt/keelbox/data/keelbox.db")));
}

// The first text is valid JSON with a string where the flag belongs; the second is YAML whose list
// is never closed. The message is looked for in both output streams.
TEST(DaemonStartTest, BrokenConfigurationIsReported) {
  struct Case {
    const char* file;
    const char* text;
    const char* want;
  } cases[] = {
      {"/opt/keelbox/app/config/config.json", "{\"deploy\": {\"redis\": \"true\"}}",
       "Failed to parse config: "},
      {"/opt/keelbox/app/config/application.local.yml", "port: [1,\n", "application.local.yml"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    std::ofstream(sb.Path(c.file), std::ios::trunc) << c.text;
    sb.Start();
    EXPECT_NE(sb.Wait(), 0) << c.file;
    std::string all = sb.Stdout() + sb.Stderr();
    EXPECT_NE(all.find(c.want), std::string::npos) << all;
  }
}

// The port stays the sandbox's own, so the driver name is the value under test.
TEST(DaemonStartTest, UnknownDatabaseDriverStopsStartUp) {
  Sandbox sb;
  std::ofstream(sb.Path("/opt/keelbox/app/config/application.local.yml"), std::ios::trunc)
      << "port: " << sb.Port() << "\ndatasource:\n  driverName: oracle\n";
  sb.Start();
  EXPECT_NE(sb.Wait(), 0);
  std::string all = sb.Stdout() + sb.Stderr();
  EXPECT_NE(all.find("Open database failed"), std::string::npos) << all;
}

}  // namespace
}  // namespace keelbox::testing

namespace keelbox::testing {
namespace {

TEST(DaemonOptionsTest, CheckConfigReportsTheFirstProblem) {
  struct Case {
    const char* file;  // nullptr: the laid-out files as they are
    const char* text;
    int want_code;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, 0, "configuration ok"},
      {"/opt/keelbox/app/config/config.json", "{\"broker\": {\"enable\": \"yes\"}}", 1,
       "Failed to parse config: "},
      {"/opt/keelbox/app/config/application.local.yml", "port: 99999\n", 1, "not a TCP port"},
      {"/opt/keelbox/app/config/application.local.yml",
       "port: 8080\ndatasource:\n  driverName: oracle\n", 1, "neither sqlite3 nor mysql"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the daemon starts.
    if (c.file != nullptr) std::ofstream(sb.Path(c.file), std::ios::trunc) << c.text;
    sb.Start({"--check-config"});
    EXPECT_EQ(sb.Wait(), c.want_code) << c.want;
    EXPECT_NE(sb.Stdout().find(c.want), std::string::npos) << sb.Stdout();
    // Checking starts nothing and creates nothing.
    EXPECT_FALSE(std::filesystem::exists(sb.Path("/opt/keelbox/data/keelbox.db")));
  }
}

TEST(DaemonOptionsTest, VersionPrintsAndExits) {
  Sandbox sb;
  sb.Start({"--version"});
  EXPECT_EQ(sb.Wait(), 0);
  EXPECT_EQ(sb.Stdout().rfind("keelbox ", 0), 0u) << sb.Stdout();
}

}  // namespace
}  // namespace keelbox::testing
