#pragma once

// What binding the device to a cloud user and releasing it need beyond the account table: the
// cloud clients, the device bring-up, and the dependencies of the mining, MQTT, head-controller
// and wallet functions that binding and unbinding call.

#include <string_view>

#include "core/platform.h"
#include "mining/mining_deps.h"
#include "outbound/hc_client.h"
#include "wallet/wallet_account.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::outbound {
struct CloudDeps;
}
namespace keelbox::remote {
class MqttLink;
}

namespace keelbox::api::v1 {

// The answer of a pool that no longer knows the device: the device is out of that pool.
inline constexpr std::string_view kPoolMinerNotFound = "Failed to find miner";
// The MQTT topic of the owner's friend registrations, followed by the user uuid.
inline constexpr std::string_view kFriendTopicPrefix = "thing_server/device_friend/";

// Everything binding reads beyond AccountDeps; every reference (also those inside the
// subsystems' deps) must outlive the Account.
struct BindDeps {
  const core::Platform& platform;    // the device bring-up, ENV secrets
  const proto::ZConfig& zconfig;     // deploy.device_type, deploy.mode, broker.enable
  const outbound::CloudDeps& cloud;  // the platform and device-cloud requests
  // The stake check before a release and the withdrawal from each pool. Its `conf` is also the
  // storage daemon's configuration that a renewed wallet key is handed to.
  mining::MiningDeps mining;
  // The owner announcements and the subscription to the owner's friend lists.
  remote::MqttLink& mqtt;
  // The owner's head controller and the "hc" record.
  outbound::HcDeps hc;
  // The device wallet renewed at a release; its `conf` is not read here (see `mining`).
  wallet::WalletAccountDeps wallet;
};

}  // namespace keelbox::api::v1
