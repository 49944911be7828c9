// Remote maintenance through the real daemon on a sandbox root with deploy.redis on and the
// Redis of scripts/services: a task registered from loopback is run by the worker against the
// stub system tools, and its row reaches "SUCCESS".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

TEST(DaemonRemoteTest, RegisteredTasksRunAndTheirRowsReachSuccess) {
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
  sb.Env()["KEELBOX_REDIS_ADDR"] = std::string(redis) + "/15";
  // The server's password, when it has one: the daemon sends it, redis-cli takes it from
  // REDISCLI_AUTH (kept off its command line).
  const char* password = std::getenv("KEELBOX_TEST_REDIS_PASSWORD");
  sb.Env()["KEELBOX_REDIS_PASSWORD"] = password == nullptr ? "" : password;
  if (password != nullptr && *password != '\0') ::setenv("REDISCLI_AUTH", password, 1);
  std::system(
      ("redis-cli -u redis://" + std::string(redis) + "/15 FLUSHDB >/dev/null 2>&1").c_str());
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();

  // Registers a task from loopback (trusted) and waits for its row to leave "PENDING".
  auto run = [&](const std::string& body, const std::string& name) {
    const std::string answer =
        HttpBody(HttpExchange(sb.Port(), "POST", "/v2/scheduler/register", body));
    EXPECT_NE(answer.find(R"("task_name":")" + name + "\""), std::string::npos) << answer;
    const std::string uuid_key = R"("task_uuid":")";
    const size_t at = answer.find(uuid_key);
    if (at == std::string::npos) return std::string("no task");
    const std::string uuid = answer.substr(
        at + uuid_key.size(), answer.find('"', at + uuid_key.size()) - at - uuid_key.size());
    EXPECT_TRUE(uuid.starts_with("task_")) << answer;
    std::string status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      status = SqlText(sb, "SELECT status FROM task WHERE uuid='" + uuid + "'");
      if (status != "PENDING") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  };

  EXPECT_EQ(run(R"({"id":2,"content":"","target":"crest"})", "restart_docker"), "SUCCESS")
      << sb.Stdout();
  EXPECT_NE(ReadFile(sb.Path("/stub.log")).find("systemctl\trestart\tdocker"), std::string::npos);

  EXPECT_EQ(
      run(R"({"id":21,"content":{"samba_path":"photos"},"target":"crest"})", "mount_smbt_dir"),
      "SUCCESS");
  EXPECT_NE(ReadFile(sb.Path("/opt/smbt_install/.env")).find("SAMBA_PATH=/data/time/photos\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sb.Path("/data/time/share")));
  EXPECT_NE(ReadFile(sb.Path("/stub.log")).find("\tup\t-d\t--force-recreate\n"), std::string::npos);
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace keelbox::testing
