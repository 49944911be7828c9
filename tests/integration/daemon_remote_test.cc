// Remote maintenance through the real daemon on a sandbox root with deploy.redis on and the
// Redis of scripts/services: a task registered from loopback is run by the worker against the
// stub system tools, and its row reaches "SUCCESS".
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

std::string SqlText(Sandbox& sb, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sb.Path("/opt/keelbox/data/keelbox.db").c_str(), &db, SQLITE_OPEN_READONLY,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(DaemonRemoteTest, ARegisteredDockerRestartReachesSuccess) {
  const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "KEELBOX_TEST_REDIS_ADDR is not set";
  Sandbox sb;
  const auto config = sb.Path("/opt/keelbox/app/config/config.json");
  std::string text = ReadFile(config);
  const std::string off = R"("redis": false)";
  ASSERT_NE(text.find(off), std::string::npos);
  text.replace(text.find(off), off.size(), R"("redis": true)");
  {
    FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  sb.Env()["KEELBOX_REDIS_ADDR"] = std::string(redis) + "/3";
  std::system(("redis-cli -u redis://" + std::string(redis) + "/3 FLUSHDB >/dev/null 2>&1").c_str());
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();

  const std::string answer = HttpBody(HttpExchange(
      sb.Port(), "POST", "/v2/scheduler/register", R"({"id":2,"content":"","target":"crest"})"));
  ASSERT_NE(answer.find(R"("task_name":"restart_docker")"), std::string::npos) << answer;
  const std::string uuid_key = R"("task_uuid":")";
  const size_t at = answer.find(uuid_key) + uuid_key.size();
  const std::string uuid = answer.substr(at, answer.find('"', at) - at);
  ASSERT_TRUE(uuid.starts_with("task_")) << answer;

  std::string status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    status = SqlText(sb, "SELECT status FROM task WHERE uuid='" + uuid + "'");
    if (status == "SUCCESS") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "SUCCESS") << sb.Stdout();
  EXPECT_NE(ReadFile(sb.Path("/stub.log")).find("systemctl\trestart\tdocker"), std::string::npos);
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace keelbox::testing
