#pragma once

// What binding the device to a cloud user and releasing it need beyond the account table:
// the cloud clients, the device bring-up, and the steps of the mining, MQTT, head-controller and
// wallet subsystems, given as named functions (BindHooks) that the App fills in.

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/platform.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::outbound {
struct CloudDeps;
}

namespace keelbox::api::v1 {

// The answer of a pool that no longer knows the device: the device is out of that pool.
inline constexpr std::string_view kPoolMinerNotFound = "Failed to find miner";
// The MQTT topic of the owner's friend registrations, followed by the user uuid.
inline constexpr std::string_view kFriendTopicPrefix = "thing_server/device_friend/";

// The steps of other subsystems; each is called only where binding or unbinding needs it.
struct BindHooks {
  // Whether an active staked pool keeps the device from being released; the error's text is
  // the answer.
  std::function<Status(std::string_view device_id)> validate_miner_stake;
  // Withdraws the device from one mining pool; an error means the pool was not left (its text
  // kPoolMinerNotFound means the pool does not know the device).
  std::function<Status(std::string_view pool_addr, std::string_view device_id,
                       std::string_view pool_name)>
      delete_miner;
  // Announces the current owner over MQTT.
  std::function<void()> announce_owner;
  // Subscribes to / unsubscribes from an MQTT topic (the friend-registration handler).
  std::function<void(std::string_view topic)> subscribe_friends;
  std::function<void(std::string_view topic)> unsubscribe_friends;
  // Head controller: its information for the user, its address for the device, and the "hc"
  // row's address and bind flag.
  std::function<void(std::string_view first, std::string_view user_uuid)> get_hc_info;
  std::function<std::string(std::string_view device_id)> get_hc_ip;
  std::function<void(std::string_view address)> update_hc_entity_ip;
  std::function<Status(bool bind)> update_hc_entity_bind;
  // Creates or renews the device wallet account.
  std::function<void(std::string_view wallet_type, std::string_view status)>
      create_or_update_wallet_account;
};

// Everything binding reads beyond AccountDeps; every reference must outlive the Account.
struct BindDeps {
  const core::Platform& platform;    // the device bring-up, ENV secrets
  const proto::ZConfig& zconfig;     // deploy.device_type, deploy.mode, broker.enable
  const outbound::CloudDeps& cloud;  // the platform and device-cloud requests
  BindHooks hooks;
};

}  // namespace keelbox::api::v1
