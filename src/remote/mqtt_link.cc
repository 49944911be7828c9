#include "remote/mqtt_link.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "core/log.h"
#include "daemon_conf/conf_files.h"

namespace keelbox::remote {

namespace {
// Set while a handler runs on the library's delivery thread. That thread also delivers the
// acknowledgements, so an operation made from a handler must not wait for one.
thread_local bool in_delivery = false;

struct DeliveryScope {
  DeliveryScope() { in_delivery = true; }
  ~DeliveryScope() { in_delivery = false; }
};
}  // namespace

struct MqttLink::Impl {
  MqttLink* self = nullptr;
  MqttSettings settings;
  std::unique_ptr<mqtt::async_client> client;
  mutable std::mutex mu;  // guards client (its creation) and handlers
  std::map<std::string, MessageHandler, std::less<>> handlers;
  std::atomic<bool> lost{false};  // the connection dropped and is not back yet

  // Runs on the library's thread when the connection drops; the library then reconnects by
  // itself. Said once per drop (the publishes meanwhile fail and say so each time).
  void OnLost(const std::string& cause) {
    lost = true;
    log::Errorf("mqtt connection lost: %s; reconnecting",
                cause.empty() ? std::string("the broker went away") : cause);
  }

  mqtt::async_client* Client() const {
    std::lock_guard lock(mu);
    return client.get();
  }

  void OnMessage(const mqtt::const_message_ptr& msg) {
    if (!msg) return;
    MessageHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(msg->get_topic());
      if (it == handlers.end()) return;
      handler = it->second;
    }
    DeliveryScope scope;
    handler(*self, msg->get_topic(), msg->get_payload_str());
  }

  // Runs on the library's thread after each (re)connection: the session is clean, so every
  // topic is subscribed again. The acknowledgements are not awaited here (this thread delivers
  // them).
  void OnConnected() {
    std::vector<std::string> topics;
    mqtt::async_client* c = nullptr;
    {
      std::lock_guard lock(mu);
      c = client.get();
      for (const auto& [topic, handler] : handlers) topics.push_back(topic);
    }
    // Null once the link is going away; the client itself lives until the destructor has
    // disabled the callbacks, which waits for this one.
    if (c == nullptr) return;
    if (lost.exchange(false)) log::Info("mqtt connection restored");
    for (const std::string& topic : topics) {
      try {
        c->subscribe(topic, 0);
      } catch (const mqtt::exception& e) {
        log::Error("Subscribe message failed", e.what());
      }
    }
    if (!topics.empty()) log::Infof("resubscribed %d topics", static_cast<int64_t>(topics.size()));
  }
};

MqttLink::MqttLink() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

MqttLink::~MqttLink() {
  // No orderly disconnect: the broker sees the connection end and publishes the last will.
  std::unique_ptr<mqtt::async_client> client;
  {
    std::lock_guard lock(impl_->mu);
    client = std::move(impl_->client);
  }
  if (client) {
    client->disable_callbacks();
  }
}

Status MqttLink::Start(const MqttSettings& settings) {
  log::Info("init mqtt client");
  if (settings.servers.empty()) return Fail(ErrorKind::kInvalidArgument, "no broker address");
  if (present()) return {};
  // The library calls the handlers with its own lock held, and the handlers take mu: so mu is
  // never held across a call into the library (making, setting up or destroying a client),
  // or the two locks could be taken in both orders.
  std::unique_ptr<mqtt::async_client> made;
  try {
    made = std::make_unique<mqtt::async_client>(settings.servers.front(), settings.client_id);
    made->set_message_callback(
        [impl = impl_.get()](mqtt::const_message_ptr msg) { impl->OnMessage(msg); });
    made->set_connected_handler(
        [impl = impl_.get()](const std::string&) { impl->OnConnected(); });
    made->set_connection_lost_handler(
        [impl = impl_.get()](const std::string& cause) { impl->OnLost(cause); });
  } catch (const mqtt::exception& e) {
    log::Errorf("Failed to initialize Mqtt client: %v", e.what());
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
  mqtt::async_client* client = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->client) {
      impl_->settings = settings;
      impl_->client = std::move(made);
      client = impl_->client.get();
    }
  }
  if (client == nullptr) return {};  // a Start on another thread came first; `made` goes here

  mqtt::connect_options opts;
  auto servers = std::make_shared<mqtt::string_collection>();
  for (const std::string& s : settings.servers) servers->push_back(s);
  opts.set_servers(servers);
  if (!settings.username.empty()) opts.set_user_name(settings.username);
  if (!settings.password.empty()) opts.set_password(settings.password);
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(settings.keep_alive);
  opts.set_connect_timeout(settings.connect_timeout);
  opts.set_automatic_reconnect(settings.min_retry, settings.max_retry);
  opts.set_will(mqtt::will_options(std::string(kWillTopic), std::string(kWillPayload), 2, false));
  if (std::ranges::any_of(settings.servers,
                          [](const std::string& s) { return s.starts_with("ssl://"); })) {
    // The library checks the chain and the host name; without a CA file it loads OpenSSL's
    // default trust store (the system anchors).
    mqtt::ssl_options ssl;
    if (!settings.ca_file.empty()) ssl.set_trust_store(settings.ca_file);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    opts.set_ssl(std::move(ssl));
  }
  try {
    client->connect(opts)->wait();
  } catch (const mqtt::exception& e) {
    log::Errorf("Failed to initialize Mqtt client: %v", e.what());
    return Fail(ErrorKind::kUnavailable, e.what());
  }
  try {
    client->publish(std::string(kWillTopic), std::string(kStartPayload), 2, true)
        ->wait_for(settings.wait);
  } catch (const mqtt::exception& e) {
    log::Error("publish message failed", e.what());
  }
  log::Info("Initialization of Mqtt client completed");
  return {};
}

bool MqttLink::present() const { return impl_->Client() != nullptr; }

bool MqttLink::connected() const {
  mqtt::async_client* client = impl_->Client();
  return client != nullptr && client->is_connected();
}

Status MqttLink::Publish(std::string_view topic, std::string_view text) {
  mqtt::async_client* client = impl_->Client();
  if (client == nullptr) return {};
  log::Infof("topic: %s msg: %s", topic, log::Excerpt(text));
  try {
    auto token = client->publish(std::string(topic), text.data(), text.size(), 1, false);
    if (!in_delivery && !token->wait_for(impl_->settings.wait)) log::Info("Publish Send Wait");
  } catch (const mqtt::exception& e) {
    log::Error("publish message failed", e.what());
    return Fail(ErrorKind::kUnavailable, e.what());
  }
  return {};
}

void MqttLink::Subscribe(std::string_view topic, MessageHandler handler) {
  mqtt::async_client* client = impl_->Client();
  if (client == nullptr) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->handlers.insert_or_assign(std::string(topic), std::move(handler));
  }
  std::printf("topic is %.*s,callback is %s\n", static_cast<int>(topic.size()), topic.data(),
              "handler");
  std::fflush(stdout);
  try {
    auto token = client->subscribe(std::string(topic), 0);
    if (!in_delivery) token->wait_for(impl_->settings.wait);
  } catch (const mqtt::exception& e) {
    log::Error("Subscribe message failed", e.what());
  }
}

void MqttLink::Unsubscribe(std::string_view topic) {
  mqtt::async_client* client = impl_->Client();
  if (client == nullptr) return;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->handlers.find(topic); it != impl_->handlers.end()) {
      impl_->handlers.erase(it);
    }
  }
  try {
    auto token = client->unsubscribe(std::string(topic));
    if (!in_delivery) token->wait_for(impl_->settings.wait);
  } catch (const mqtt::exception& e) {
    log::Error("Unsubscribe message failed", e.what());
  }
}

std::vector<std::string> BrokerUris(const std::vector<std::string>& hosts, std::string_view port) {
  std::vector<std::string> uris;
  uris.reserve(hosts.size());
  for (const std::string& host : hosts) {
    std::string h = host;
    std::string_view scheme = "tcp://";
    if (const size_t sep = host.find("://"); sep != std::string::npos) {
      h = daemon_conf::UrlHostname(host);
      std::string name = host.substr(0, sep);
      std::ranges::transform(name, name.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "ssl" || name == "mqtts" || name == "tls") scheme = "ssl://";
    }
    if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
    uris.push_back(std::string(scheme) + h + ":" + std::string(port));
  }
  return uris;
}

}  // namespace keelbox::remote
