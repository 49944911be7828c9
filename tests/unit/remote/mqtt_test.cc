// The MQTT link, the owner announcements and the friend lists against a real mosquitto broker
// (a private one per test, on a free loopback port).
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "fakes/log_capture.h"
#include "fakes/mosquitto_broker.h"
#include "fakes/temp_dir.h"
#include "fakes/tls_identity.h"
#include "remote/events.h"
#include "remote/friends.h"
#include "remote/mqtt_link.h"
#include "remote/mqtt_start.h"
#include "unit/db/test_support.h"

namespace keelbox::remote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A plain client that watches and sends messages for the test.
class Observer {
 public:
  Observer(const std::string& uri, const std::string& id) : client_(uri, id) {
    // Consuming starts before the connection is made, so that a message arriving right after it is
    // queued and not lost.
    client_.start_consuming();
    mqtt::connect_options opts;
    // A clean session makes the broker forget what an earlier client with the same id had
    // subscribed to.
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
  }
  // A test may have stopped the broker by now, and an exception must not leave a destructor, so a
  // failed disconnect is ignored.
  ~Observer() {
    try {
      client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  // A message is delivered with the lower of its own QoS and that of the subscription, so a test
  // that expects QoS 2 has to subscribe with 2. The wait makes sure that the subscription stands
  // before the test goes on.
  void Sub(const std::string& topic, int qos = 1) { client_.subscribe(topic, qos)->wait(); }
  void Pub(const std::string& topic, const std::string& payload) {
    // Sent with QoS 1 and not retained, so nothing is left on the topic for later subscribers.
    client_.publish(topic, payload, 1, false)->wait();
  }
  // The next message on `topic` (others are skipped), or nullopt after `limit`.
  std::optional<mqtt::const_message_ptr> Next(const std::string& topic,
                                              std::chrono::milliseconds limit = 10s) {
    // The broker is a real process, so the limit runs on real time and not on the fixture's manual
    // clock.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      mqtt::const_message_ptr msg;
      // Waiting in slices of 100 ms lets the loop look at the deadline even when no message comes.
      // Messages on other topics are taken from the queue and dropped, so a test has to ask for
      // topics in their order of arrival.
      if (client_.try_consume_message_for(&msg, 100ms) && msg && msg->get_topic() == topic) {
        return msg;
      }
    }
    return std::nullopt;
  }

 private:
  mqtt::async_client client_;
};

// The id has to differ from that of every other client on the broker, which closes an older
// connection when its id connects again.
MqttSettings SettingsFor(const fakes::MosquittoBroker& broker, const std::string& id) {
  MqttSettings s;
  s.servers = {broker.Uri()};
  s.client_id = id;
  s.wait = 5s;
  return s;
}

// Waits (bounded) until the library has reconnected the link.
bool WaitConnected(const MqttLink& link, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!link.connected()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Provides one bound account "u-1" and one device "dev-self". The owner announcement is put
// together from these two rows, and the friend list is checked against the device id.
class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenSqlite(clock_, scratch_, db_));
    db::AccountEntity account;
    account.user_uuid = "u-1";
    account.email = "owner@example.com";
    account.bind = true;
    ASSERT_TRUE(db_->Create(account));
    db::CrestEntity crest;
    crest.device_id = "dev-self";
    crest.peer_id = "peer-self";
    crest.ipaddress = "10.0.0.5";
    ASSERT_TRUE(db_->Create(crest));
  }

  std::vector<db::FriendEntity> Friends() { return db_->Find<db::FriendEntity>().value(); }

  core::ManualClock clock_{db::testing::TestEpoch()};
  std::unique_ptr<db::testing::Scratch> scratch_;
  std::unique_ptr<db::Db> db_;
  fakes::MosquittoBroker broker_;
};

TEST_F(MqttTest, StartPublishesRetainedStartMessage) {
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-start")));
  EXPECT_TRUE(link.connected());
  // A client that subscribes later still gets it: it is retained.
  Observer watcher(broker_.Uri(), "watch-start");
  // Subscribing with QoS 2 is needed for the check below; the default of 1 would lower the
  // delivered QoS to 1.
  watcher.Sub("server_will", 2);
  auto msg = watcher.Next("server_will");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)->get_payload_str(), "server_start");
  // The broker sets this flag when it delivers a stored message to a new subscription, so it shows
  // that the message was kept.
  EXPECT_TRUE((*msg)->is_retained());
  EXPECT_EQ((*msg)->get_qos(), 2);
}

TEST_F(MqttTest, KilledProcessLeavesItsLastWill) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The link runs in a process of its own, so that SIGKILL can end it without a disconnect. After
  // an orderly disconnect the broker would drop the will instead of publishing it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const std::string uri = broker_.Uri();
    ::execl(KEELBOX_MQTT_CHILD, KEELBOX_MQTT_CHILD, uri.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The child's log lines share its standard output; wait for the line that says it is up.
  std::string seen;
  char buf[512];
  // A read may return part of a line or several lines, so the text is gathered until the whole
  // word has come.
  while (seen.find("connected\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent has closed its writing end, so a child that exits early gives 0 here and fails
    // the test with its output instead of blocking it.
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);

  Observer watcher(broker_.Uri(), "watch-will");
  // Subscribed while the child is still alive, since the will is published once and not stored.
  watcher.Sub("server_will");
  auto retained = watcher.Next("server_will");  // the child's retained start message
  // This message has to be taken out of the queue first, or the next read on the topic would
  // return it in place of the will.
  ASSERT_TRUE(retained);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto will = watcher.Next("server_will");
  ASSERT_TRUE(will);
  EXPECT_EQ((*will)->get_payload_str(), "lose_connect");
  // Being unretained, the will reaches the clients connected now and does not replace the stored
  // start message.
  EXPECT_FALSE((*will)->is_retained());
}

TEST_F(MqttTest, AnnouncesTheOwner) {
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-announce")));
  Observer watcher(broker_.Uri(), "watch-announce");
  // The watcher subscribes before the announcement is sent, so the test does not depend on the
  // message being retained.
  watcher.Sub(std::string(kAnnounceTopic));
  AnnounceOwner(*db_, link);
  auto msg = watcher.Next(std::string(kAnnounceTopic));
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)->get_qos(), 1);
  const json thing = json::parse((*msg)->get_payload_str());
  EXPECT_EQ(thing["event_id"], 0);
  EXPECT_EQ(thing["id"], "dev-self");
  EXPECT_EQ(thing["name"], "announce");
  EXPECT_TRUE(thing["components"].is_null());
  EXPECT_TRUE(thing["data_map"].is_null());
  // user_uuid, email and bind come from the account row, the device id, peer id and address from
  // the crest row.
  EXPECT_EQ(thing["data"], json({{"device_id", "dev-self"},
                                 {"peer_id", "peer-self"},
                                 {"user_uuid", "u-1"},
                                 {"email", "owner@example.com"},
                                 {"bind", true},
                                 {"ip_address", "10.0.0.5"}}));
}

TEST_F(MqttTest, NoAnnouncementWithoutAccountOrLink) {
  fakes::LogCapture log(clock_);
  MqttLink absent;
  AnnounceOwner(*db_, absent);  // no client: nothing at all
  // The account is removed before the link is started, so the error below is about the missing row
  // and not the connection.
  ASSERT_TRUE(db_->Exec("DELETE FROM account"));
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-noacct")));
  AnnounceOwner(*db_, link);
  EXPECT_TRUE(log.Has("ERROR", "Failed to populate DataMap: record not found"));
}

// The other values are derived from the device id, so a stored row can be traced to its entry:
// "dev-a" has the key "k-dev-a". An empty email leaves the field out altogether.
json Entry(const std::string& device_id, const std::string& email = "f@example.com") {
  json e = {{"device_id", device_id},      {"bind", true},        {"user_uuid", "u-" + device_id},
            {"peer_id", "p-" + device_id}, {"vrel_account", "v"}, {"pub_key", "k-" + device_id},
            {"ip_address", "10.1.0.1"}};
  if (!email.empty()) e["email"] = email;
  return e;
}

// The id decides where the reply goes, as it is appended to the friend topic. An event_id of -1
// marks a message as a reply.
std::string FriendList(const std::string& id, json entries, int event_id = 1) {
  return json({{"event_id", event_id}, {"id", id}, {"name", "friends"}, {"data_map", entries}})
      .dump();
}

TEST_F(MqttTest, FriendListsReplaceTheFriendTable) {
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-friends")));
  // The topic ends in the id that the lists carry, so a list and its reply travel on the same
  // topic.
  const std::string topic = std::string(kFriendTopic) + "u-1";
  SubscribeFriends(*db_, link, topic);
  Observer app(broker_.Uri(), "head-controller");
  app.Sub(topic);
  // Publishes a list and returns the reply. The app is subscribed to the topic it writes to and
  // receives its own list first, so two reads are needed. Without a reply the JSON null fails the
  // comparison in the caller.
  auto reply_to = [&](const std::string& payload) -> json {
    app.Pub(topic, payload);
    auto echoed = app.Next(topic);  // our own list comes back first
    auto reply = app.Next(topic);
    if (!reply) return nullptr;
    return json::parse((*reply)->get_payload_str());
  };

  // This device's own entry is skipped; the others are stored in order.
  json r = reply_to(FriendList("u-1", {Entry("dev-a"), Entry("dev-self"), Entry("dev-b")}));
  // The link is subscribed to this topic as well and receives its own reply. The event_id of -1
  // keeps it from answering itself.
  EXPECT_EQ(r, json({{"code", 0},
                     {"msg", "Register friend successful"},
                     {"success", true},
                     {"data", nullptr},
                     {"event_id", -1}}));
  auto rows = Friends();
  // Three entries were sent and two are stored, because the device id "dev-self" equals that of
  // the crest row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device_id, "dev-a");
  EXPECT_EQ(rows[0].pub_key, "k-dev-a");
  EXPECT_EQ(rows[1].device_id, "dev-b");

  // An entry without "email" stops the list: the entries before it stay.
  r = reply_to(FriendList("u-1", {Entry("dev-c"), Entry("dev-d", ""), Entry("dev-e")}));
  EXPECT_EQ(r["msg"], "Internal server error");
  EXPECT_EQ(r["code"], 22);
  rows = Friends();
  // The table was emptied before the first entry was stored, so "dev-a" and "dev-b" are gone.
  // "dev-c" was stored, "dev-d" stopped the list and "dev-e" was not reached: the replacement is
  // not undone on an error.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, "dev-c");

  // A payload that is not a message: the reply goes to the topic without an id.
  app.Sub(std::string(kFriendTopic));
  app.Pub(topic, "not json");
  auto bad = app.Next(std::string(kFriendTopic));
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse((*bad)->get_payload_str())["msg"], "Parameter parsing error");
  // "dev-c" is still there, so a payload that cannot be parsed is refused before the table is
  // emptied.
  EXPECT_EQ(Friends().size(), 1u);

  // A reply (event_id -1) changes nothing and is not answered.
  app.Pub(topic, FriendList("u-1", json::array(), -1));
  EXPECT_TRUE(app.Next(topic));          // the message itself
  // That no reply comes can be shown only by waiting for a while, so this read has a short limit
  // of its own.
  EXPECT_FALSE(app.Next(topic, 500ms));  // no reply
  EXPECT_EQ(Friends().size(), 1u);

  // An empty list empties the table.
  r = reply_to(FriendList("u-1", json::array()));
  EXPECT_EQ(r["success"], true);
  // An empty list is a valid one and differs from a refused payload, which leaves the rows in
  // place.
  EXPECT_TRUE(Friends().empty());
}

// Any client of the broker may publish on a device topic. A friend list nested 100000 levels
// deep crashed the daemon; a 20 MB one was logged whole, and the log's size cap then pushed the
// older logs out.
TEST_F(MqttTest, HostileFriendListsNeitherCrashNorFloodTheLog) {
  fakes::LogCapture log(clock_);
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-hostile")));
  const std::string topic = std::string(kFriendTopic) + "u-1";
  SubscribeFriends(*db_, link, topic);
  Observer app(broker_.Uri(), "intruder");
  // Only the topic without an id is watched, because a payload that was refused gives no id to
  // answer to.
  app.Sub(std::string(kFriendTopic));

  // The brackets are balanced, so the text is valid JSON and the depth alone is the reason for the
  // refusal. Its length is 36 + 200000 + 1 = 200037 bytes.
  const std::string deep = R"({"event_id":1,"id":"u-1","data_map":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // A complete list followed by 2097152 more bytes. The valid beginning must not be enough for the
  // list to be taken.
  const std::string big = FriendList("u-1", json::array()) + std::string(2 << 20, 'x');
  for (const std::string* payload : {&deep, &big}) {
    app.Pub(topic, *payload);
    auto reply = app.Next(std::string(kFriendTopic));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse((*reply)->get_payload_str())["msg"], "Parameter parsing error");
  }
  int shown = 0;
  for (const auto& line : log.Lines()) {
    // The bound holds for every line of the log, not just for the one that shows the message.
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
    if (line.find("Start to register friend,message is") != std::string::npos) {
      ++shown;
      // The shortened line ends with the full size of the payload, for example "(200037 bytes)",
      // so the log still tells how large the message was.
      EXPECT_TRUE(line.ends_with("(" + std::to_string(deep.size()) + " bytes)") ||
                  line.ends_with("(" + std::to_string(big.size()) + " bytes)"))
          << line.substr(line.size() - 40);
    }
  }
  // One line for each payload. Without this count the check above would pass if the line were not
  // logged at all.
  EXPECT_EQ(shown, 2);
}

TEST_F(MqttTest, ResubscribesAfterTheBrokerRestarts) {
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-restart")));
  const std::string topic = std::string(kFriendTopic) + "u-1";
  SubscribeFriends(*db_, link, topic);

  broker_.Stop();
  broker_.Start();  // a fresh broker: it knows no subscription of the link
  // The link reconnects by itself; the test does not call Start or SubscribeFriends again.
  ASSERT_TRUE(WaitConnected(link, 20s));

  Observer app(broker_.Uri(), "head-controller");
  app.Sub(topic);
  // The resubscription is sent right after the reconnection; retry the list until it lands.
  std::optional<json> reply;
  // A list that arrives before the resubscription is lost to the link, so it is sent again, up to
  // 20 times, until a reply is seen.
  for (int i = 0; i < 20 && !reply; ++i) {
    app.Pub(topic, FriendList("u-1", {Entry("dev-z")}));
    app.Next(topic, 1s);  // our own list
    if (auto r = app.Next(topic, 500ms)) reply = json::parse((*r)->get_payload_str());
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["msg"], "Register friend successful");
  // Sending the list more than once does no harm, because each one replaces the table instead of
  // adding to it.
  ASSERT_EQ(Friends().size(), 1u);
  EXPECT_EQ(Friends()[0].device_id, "dev-z");
}

TEST_F(MqttTest, DeviceTaskRepliesOnlyToMalformedMessages) {
  MqttLink link;
  ASSERT_TRUE(link.Start(SettingsFor(broker_, "dev-task")));
  link.Subscribe(std::string(kDeviceTaskTopic) + "board-1",
                 [](MqttLink& l, std::string_view, std::string_view payload) {
                   DeviceTaskHandle(l, payload);
                 });
  Observer app(broker_.Uri(), "task-sender");
  // The reply topic carries no board id, although the message was sent to the topic of "board-1".
  app.Sub("thing_server/device_task");
  app.Pub(std::string(kDeviceTaskTopic) + "board-1", R"({"event_id":3,"id":"x"})");
  // A message that can be parsed is not answered, so the sender cannot take silence for a failure.
  EXPECT_FALSE(app.Next("thing_server/device_task", 500ms));
  app.Pub(std::string(kDeviceTaskTopic) + "board-1", "{broken");
  auto reply = app.Next("thing_server/device_task");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse((*reply)->get_payload_str())["msg"], "Parameter parsing error");
}

TEST_F(MqttTest, NoBrokerLeavesTheLinkUnconnected) {
  fakes::LogCapture log(clock_);
  MqttLink link;
  // The settings take the broker's address while it is still running. Stopping it afterwards
  // leaves an address where nobody answers.
  MqttSettings s = SettingsFor(broker_, "dev-none");
  broker_.Stop();
  s.connect_timeout = 2s;
  EXPECT_FALSE(link.Start(s));
  // A failed start keeps the client object, so present and connected have to be asked separately.
  EXPECT_TRUE(link.present());
  EXPECT_FALSE(link.connected());
  EXPECT_FALSE(link.Publish("server/status", "restart"));  // logged, no crash
  // With a client but no connection the announcement is tried and its failure logged. A link that
  // was not started skips it, as in NoAnnouncementWithoutAccountOrLink.
  AnnounceOwner(*db_, link);
  EXPECT_TRUE(log.Has("INFO", "init mqtt client"));
  bool logged = false;
  for (const auto& line : log.Lines()) {
    // The end of the line depends on the MQTT library, so only its beginning is compared.
    logged |= line.starts_with("ERROR Failed to publish thing: failed to publish message: ");
  }
  EXPECT_TRUE(logged);
}

TEST(EventsTest, UnknownAndMalformedEvents) {
  core::ManualClock clock;
  fakes::LogCapture log(clock);
  MqttLink absent;
  // The handler table is empty, so any id counts as unknown: it is logged and nothing is called.
  DealEventHandle({}, absent, R"({"event_id":7})");
  EXPECT_TRUE(log.Has("INFO", "Events 7"));
  EXPECT_TRUE(log.Has("INFO", "EevntId: 7 does not exist"));
  DealEventHandle({}, absent, "not json");
  EXPECT_TRUE(log.Has("ERROR", "Error parsing event ID"));
  DealEventHandle({}, absent, std::string(100000, '[') + std::string(100000, ']'));
  // Text nested this deep yields no event id and is treated as event 0, which has no handler. It
  // is not reported as a parsing error like the text above.
  EXPECT_TRUE(log.Has("INFO", "EevntId: 0 does not exist"));
  int ran = 0;
  EventHandleList events;
  events[5] = {"five", [&ran](MqttLink&, std::string_view) { ++ran; }};
  // The further field "x" does not matter, since the handler is chosen by event_id alone.
  DealEventHandle(events, absent, R"({"event_id":5,"x":1})");
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.Has("INFO", "Calling method: five"));
}

TEST(BrokerUrisTest, HostsAndUrls) {
  EXPECT_EQ(BrokerUris({"10.0.0.1", "http://hc.example.com", "::1", "ssl://hc.example.com",
                        "mqtts://10.0.0.2:8883", "TLS://[::1]", "https://hc.example.com"},
                       "1883"),
            (std::vector<std::string>{"tcp://10.0.0.1:1883", "tcp://hc.example.com:1883",
                                      "tcp://[::1]:1883", "ssl://hc.example.com:1883",
                                      "ssl://10.0.0.2:1883", "ssl://[::1]:1883",
                                      "tcp://hc.example.com:1883"}));
}

// A TLS broker is trusted only through the CA file, or else the system's anchors: a broker
// whose certificate chains to neither is refused.
TEST(MqttTlsTest, ConnectsOnlyToABrokerItTrusts) {
  // The certificate is self-signed, so the broker's own certificate is also the CA that vouches
  // for it.
  const fakes::TlsIdentity ca = fakes::MakeSelfSignedCert();
  fakes::MosquittoBroker broker(ca);
  fakes::TempDir dir("keelbox-mqtt-ca");
  dir.Write("ca.pem", ca.cert_pem);
  // A proper certificate that did not sign the broker's, so that a CA file which merely loads is
  // not enough to connect.
  dir.Write("other.pem", fakes::MakeSelfSignedCert().cert_pem);
  struct Case {
    const char* name;
    std::string ca_file;
    bool connects;
  } cases[] = {
      {"the broker's CA", dir / "ca.pem", true},
      {"another CA", dir / "other.pem", false},
      {"the system's anchors", "", false},
  };
  for (const Case& c : cases) {
    // Each case starts a new link, so a connection made with the right CA cannot carry over to the
    // next case.
    MqttLink link;
    MqttSettings s;
    // The address has no port of its own; BrokerUris adds the one the test broker listens on.
    s.servers = BrokerUris({"mqtts://127.0.0.1"}, std::to_string(broker.port()));
    s.ca_file = c.ca_file;
    s.client_id = "dev-tls";
    s.connect_timeout = 5s;
    s.wait = 5s;
    // Start has to report the refusal itself, and the connected state below has to agree with it.
    EXPECT_EQ(link.Start(s).has_value(), c.connects) << c.name;
    EXPECT_EQ(link.connected(), c.connects) << c.name;
    if (c.connects) {
      // Publishing shows that the encrypted session carries messages and was not just opened.
      EXPECT_TRUE(link.Publish("server/status", "restart")) << c.name;
    }
  }
}

}  // namespace
}  // namespace keelbox::remote
