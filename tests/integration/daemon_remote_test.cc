// Remote maintenance through the real daemon on a sandbox root with deploy.redis on and the
// Redis of scripts/services: a task registered from loopback is run by the worker against the
// stub system tools, and its row reaches "SUCCESS"; an outage of that Redis is waited out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/tcp_relay.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

// Turns deploy.redis on in the sandbox's configuration and points the daemon at `address`
// (host:port/db) with the test server's password; empties that database.
void UseRedis(Sandbox& sb, const std::string& address) {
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
  sb.Env()["KEELBOX_REDIS_ADDR"] = address;
  // The server's password, when it has one: the daemon sends it, redis-cli takes it from
  // REDISCLI_AUTH (kept off its command line).
  const char* password = std::getenv("KEELBOX_TEST_REDIS_PASSWORD");
  sb.Env()["KEELBOX_REDIS_PASSWORD"] = password == nullptr ? "" : password;
  if (password != nullptr && *password != '\0') ::setenv("REDISCLI_AUTH", password, 1);
  const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  const std::string db = address.substr(address.rfind('/'));
  std::system(
      ("redis-cli -u redis://" + std::string(redis) + db + " FLUSHDB >/dev/null 2>&1").c_str());
}

// Registers a task from loopback (trusted) and waits for its row to leave "PENDING"; its status.
std::string RunTask(Sandbox& sb, const std::string& body, const std::string& name) {
  const std::string answer =
      HttpBody(HttpExchange(sb.Port(), "POST", "/v2/scheduler/register", body));
  EXPECT_NE(answer.find(R"("task_name":")" + name + "\""), std::string::npos) << answer;
  const std::string uuid_key = R"("task_uuid":")";
  const size_t at = answer.find(uuid_key);
  if (at == std::string::npos) return "no task";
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
}

TEST(DaemonRemoteTest, RegisteredTasksRunAndTheirRowsReachSuccess) {
  const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "KEELBOX_TEST_REDIS_ADDR is not set";
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(UseRedis(sb, std::string(redis) + "/15"));
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  auto run = [&](const std::string& body, const std::string& name) {
    return RunTask(sb, body, name);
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

// Redis away when the daemon starts (and for a while after): the worker gave up after three
// attempts and took the daemon down with it. Now the daemon serves meanwhile, the worker waits
// with growing pauses and runs tasks once Redis is there, and the orderly stop still ends it.
TEST(DaemonRemoteTest, TheDaemonOutlastsARedisOutage) {
  const char* redis = std::getenv("KEELBOX_TEST_REDIS_ADDR");
  if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "KEELBOX_TEST_REDIS_ADDR is not set";
  const std::string host_port = redis;
  const size_t colon = host_port.rfind(':');
  fakes::TcpRelay relay(host_port.substr(0, colon),
                        static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  relay.Down();
  Sandbox sb;
  ASSERT_NO_FATAL_FAILURE(UseRedis(sb, "127.0.0.1:" + std::to_string(relay.port()) + "/14"));
  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping")) << sb.Stdout() << sb.Stderr();
  // Pauses of 1, 2, 4 and 8 seconds, scaled by the sandbox's time scale.
  ASSERT_TRUE(sb.WaitForOutput("; reconnecting in 8 s")) << sb.Stdout();
  EXPECT_NE(sb.Stdout().find("; reconnecting in 1 s"), std::string::npos);
  EXPECT_EQ(HttpBody(HttpExchange(sb.Port(), "GET", "/v1/ping")),
            R"({"code":200,"message":"Response success","result":"pong success"})");

  relay.Up();
  ASSERT_TRUE(sb.WaitForOutput("Worker reconnected to Redis")) << sb.Stdout();
  EXPECT_EQ(RunTask(sb, R"({"id":2,"content":"","target":"crest"})", "restart_docker"), "SUCCESS")
      << sb.Stdout();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_NE(sb.Stdout().find("Worker shut down gracefully."), std::string::npos);
}

}  // namespace
}  // namespace keelbox::testing
