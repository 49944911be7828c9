#pragma once

// The MQTT link to the head controller's broker (Paho underneath; no Paho header here).
//
// One link per process, owned by the App. It starts absent: every operation does nothing until
// Start() has made the client. Start connects once (no retry of that first connection); later
// the library reconnects by itself with growing pauses, and after every (re)connection the link
// subscribes again to every topic it holds a handler for, so a broker restart or a lost session
// does not silently end the friend lists and device tasks. A drop is logged once ("mqtt
// connection lost: <cause>; reconnecting") and so is its end ("mqtt connection restored").
// Handlers run on the library's delivery thread, one message at a time, in order.
//
//   remote::MqttLink link;
//   link.Start(settings);                                     // "server_start" retained
//   link.Subscribe("thing_server/announce", handler);
//   link.Publish("server/status", "restart");

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace keelbox::remote {

inline constexpr std::string_view kWillTopic = "server_will";
inline constexpr std::string_view kWillPayload = "lose_connect";
inline constexpr std::string_view kStartPayload = "server_start";

struct MqttSettings {
  // "tcp://host:port" or "ssl://host:port" (TLS), tried in this order.
  std::vector<std::string> servers;
  // Trust anchors (PEM) for the "ssl://" servers; empty: the system's. Their certificate must
  // chain to one of these and name the host; otherwise the connection is refused.
  std::string ca_file;
  std::string client_id;
  std::string username;
  std::string password;
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds min_retry{1};
  std::chrono::seconds max_retry{600};
  // How long Publish, Subscribe and Unsubscribe wait for the broker's acknowledgement.
  std::chrono::milliseconds wait{30000};
};

class MqttLink;
// A subscription's handler: the link, the topic and the payload of one message.
using MessageHandler =
    std::function<void(MqttLink& link, std::string_view topic, std::string_view payload)>;

class MqttLink {
 public:
  MqttLink();
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Makes the client and connects: the last will ("lose_connect" on "server_will", QoS 2, not
  // retained) is set, and after the connection "server_start" is published there retained at
  // QoS 2. A failed connection is returned ("Failed to initialize Mqtt client: ..." is logged);
  // the client stays, unconnected. A second Start does nothing.
  Status Start(const MqttSettings& settings);

  // Whether a client exists (connected or not).
  bool present() const;
  bool connected() const;

  // QoS 1, not retained; waits for completion. Errors are logged ("publish message failed")
  // and returned; while the link is absent nothing is sent and nothing fails.
  Status Publish(std::string_view topic, std::string_view text);
  // QoS 0 with `handler`; waits for the acknowledgement. The handler is kept (and the topic
  // subscribed again after every reconnection) even when this subscription fails.
  void Subscribe(std::string_view topic, MessageHandler handler);
  // Forgets the handler and unsubscribes; waits.
  void Unsubscribe(std::string_view topic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "tcp://" + host + ":" + port for each broker host; a host given as a URL ("http://h") gives
// its host part. A host written as "ssl://h", "mqtts://h" or "tls://h" gives "ssl://h:port",
// a TLS connection.
std::vector<std::string> BrokerUris(const std::vector<std::string>& hosts, std::string_view port);

}  // namespace keelbox::remote
