#pragma once

// The start of the MQTT side (broker.enable): the link to the head controller's broker, the
// start message, the first owner announcement, and the device-task and event subscriptions.

#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"
#include "db/db.h"
#include "outbound/hc_client.h"
#include "remote/mqtt_link.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::remote {

struct RemoteDeps {
  db::Db& db;
  MqttLink& link;
  const proto::ZConfig& zconfig;  // broker.*
  const outbound::HcDeps& hc;     // the broker hosts
  core::CommandRunner& runner;    // the baseboard UUID
  std::string mqtt_ca_file;       // trust anchors for TLS brokers (resolved); empty: the system's
};

// The settings of the link from broker.*, the broker hosts and the CA file of TLS brokers.
MqttSettings SettingsOf(const proto::ZConfig& zconfig, const std::vector<std::string>& hosts,
                        const std::string& ca_file);

// Sets up and connects the link ("Failed to get broker addresses: ..." leaves it absent).
void InitMqttClient(const RemoteDeps& deps);

// The link, "restart" on "server/status", one owner announcement, then the device-task topic
// (with the baseboard UUID) and the event topic. The 30-second announcements are a loop job of
// their own (AnnounceOwner).
void InitEvent(const RemoteDeps& deps);

// Subscribes the friend topic of a user with the friend-list handler.
void SubscribeFriends(db::Db& db, MqttLink& link, std::string_view topic);

}  // namespace keelbox::remote
