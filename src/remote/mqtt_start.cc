/*
 * Brings up the broker link and everything that hangs on it. InitEvent connects through
 * InitMqttClient first, because the publish, the announcement and the subscriptions that follow
 * all use that link. No failure reaches the caller: without broker hosts the link stays absent,
 * and publishing or subscribing on it does nothing.
 */
#include "remote/mqtt_start.h"

#include "core/log.h"
#include "device/probes.h"
#include "remote/events.h"
#include "remote/friends.h"
#include "zconfig.pb.h"

namespace keelbox::remote {

MqttSettings SettingsOf(const proto::ZConfig& zconfig, const std::vector<std::string>& hosts,
                        const std::string& ca_file) {
  const auto& broker = zconfig.broker();
  MqttSettings s;
  s.servers = BrokerUris(hosts, broker.mqtt_port());
  s.ca_file = ca_file;
  s.client_id = broker.mqtt_client_id();
  s.username = broker.mqtt_username();
  s.password = broker.mqtt_password();
  return s;
}

void InitMqttClient(const RemoteDeps& deps) {
  auto hosts = outbound::GetHcBrokerAddresses(deps.hc);
  // A failed lookup and an empty list end alike; the empty one carries no error, so one is made
  // for the log.
  if (!hosts || hosts->empty()) {
    log::Errorf("Failed to get broker addresses: %v",
                hosts ? Error(ErrorKind::kNotFound, "no broker address") : hosts.error());
    return;
  }
  (void)deps.link.Start(
      SettingsOf(deps.zconfig, *hosts, deps.mqtt_ca_file));  // a failure is logged there
}

void InitEvent(const RemoteDeps& deps) {
  InitMqttClient(deps);
  (void)deps.link.Publish(kStatusTopic, "restart");  // logged there
  AnnounceOwner(deps.db, deps.link);
  // The device-task and event subscriptions.
  const std::string uuid = device::GetBaseboardUuid(deps.runner).value_or("");
  deps.link.Subscribe(std::string(kDeviceTaskTopic) + uuid,
                      [](MqttLink& link, std::string_view, std::string_view payload) {
                        DeviceTaskHandle(link, payload);
                      });
  EventListenStart(deps.link);
}

void SubscribeFriends(db::Db& db, MqttLink& link, std::string_view topic) {
  // The handler holds `db` by reference and runs later on the delivery thread, so `db` must
  // outlive the subscription.
  link.Subscribe(topic, [&db](MqttLink& l, std::string_view, std::string_view payload) {
    RegisterFriendHandle(db, l, payload);
  });
}

}  // namespace keelbox::remote
