// The daemon with broker.enable against a real mosquitto broker: the start message, the status
// message, the owner announcements, and a clean stop on SIGINT and SIGTERM (after which the
// broker publishes the last will).
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "fakes/mosquitto_broker.h"
#include "integration/sandbox.h"

namespace keelbox::testing {
namespace {

using namespace std::chrono_literals;

class Watcher {
 public:
  explicit Watcher(const std::string& uri) : client_(uri, "it-watcher") {
    client_.start_consuming();
    client_.connect()->wait();
    for (const char* topic : {"server_will", "server/status", "thing_server/announce"}) {
      client_.subscribe(topic, 2)->wait();
    }
  }
  // The first payload on `topic` that satisfies `want`, or nullopt after `limit`. Messages of
  // other searches are kept: the broker may hand a QoS 1 message over before an earlier QoS 2
  // one.
  std::optional<std::string> Next(const std::string& topic,
                                  const std::function<bool(const std::string&)>& want,
                                  std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if ((*it)->get_topic() == topic && want((*it)->get_payload_str())) {
          std::string payload = (*it)->get_payload_str();
          seen_.erase(it);
          return payload;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      mqtt::const_message_ptr msg;
      if (client_.try_consume_message_for(&msg, 100ms) && msg) seen_.push_back(msg);
    }
  }

 private:
  mqtt::async_client client_;
  std::vector<mqtt::const_message_ptr> seen_;
};

bool Is(const std::string& payload, const std::string& want) { return payload == want; }

class DaemonMqttTest : public ::testing::TestWithParam<int> {};

TEST_P(DaemonMqttTest, AnnouncesItselfAndStopsCleanly) {
  fakes::MosquittoBroker broker;
  ::setenv("KEELBOX_SANDBOX_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
  Sandbox sb;
  ::unsetenv("KEELBOX_SANDBOX_MQTT_PORT");
  Watcher watch(broker.Uri());

  sb.Start();
  ASSERT_TRUE(WaitForHttp(sb.Port(), "/v1/ping", 60s)) << sb.Stdout() << sb.Stderr();
  EXPECT_TRUE(watch.Next("server_will", [](const std::string& p) { return Is(p, "server_start"); }))
      << sb.Stdout();
  EXPECT_TRUE(watch.Next("server/status", [](const std::string& p) { return Is(p, "restart"); }));

  // With an account the 30-second announcement (scaled) carries the device.
  const std::string answer =
      HttpExchange(sb.Port(), "POST", "/v1/account/register",
                   R"({"username":"owner1","password":"secret1","confirmPassword":"secret1"})",
                   {"Content-Type: application/json"});
  ASSERT_NE(HttpBody(answer).find("\"code\":200"), std::string::npos) << answer;
  auto announced = watch.Next("thing_server/announce", [](const std::string& p) {
    return nlohmann::json::parse(p)["name"] == "announce";
  });
  ASSERT_TRUE(announced) << sb.Stdout();
  const auto thing = nlohmann::json::parse(*announced);
  EXPECT_FALSE(thing["id"].get<std::string>().empty());
  EXPECT_EQ(thing["data"]["device_id"], thing["id"]);

  // A device wallet was made at start.
  bool key_file = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sb.Root())) {
    if (e.path().filename().string().starts_with("UTC--")) key_file = true;
  }
  EXPECT_TRUE(key_file);

  EXPECT_EQ(sb.Stop(GetParam()), 0) << sb.Stdout();
  EXPECT_NE(sb.Stdout().find("Keelbox stopped gracefully."), std::string::npos);
  EXPECT_TRUE(
      watch.Next("server_will", [](const std::string& p) { return Is(p, "lose_connect"); }));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonMqttTest, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace keelbox::testing
