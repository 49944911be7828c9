#pragma once

// The App's steps of the MQTT link, the head controller and the device wallet: called from the
// start-up order, the loop table, the bind hooks and the storage daemon's configuration.

#include <string>
#include <string_view>

#include "core/error.h"
#include "outbound/hc_client.h"
#include "wallet/wallet_account.h"

namespace keelbox::app {

struct App;

// What the head-controller functions read, bound to the App (the cloud clients exist).
outbound::HcDeps HcDepsOf(App& app);
// What the wallet functions read: the key store under HOME (resolved through the paths).
wallet::WalletAccountDeps WalletAccountDepsOf(App& app, const storage::ConfDeps* conf);

// Device bring-up: the device wallet ("eth", "created"); errors are logged.
void CreateOrUpdateWalletAccount(App& app);
// Loop job (CronAnnounceOwner) and bind step: the owner announcement.
void AnnounceOwner(App& app);
// The MQTT side's start (broker.enable).
void InitEvent(App& app);

// Steps of binding and unbinding (api::v1::BindHooks).
void SubscribeFriends(App& app, std::string_view topic);
void UnsubscribeFriends(App& app, std::string_view topic);
void GetHcInfo(App& app, std::string_view first, std::string_view user_uuid);
std::string GetHcIp(App& app, std::string_view device_id);
void UpdateHcEntityIp(App& app, std::string_view address);
Status UpdateHcEntityBind(App& app, bool bind);
void CreateOrUpdateWalletAccount(App& app, std::string_view wallet_type, std::string_view status);

}  // namespace keelbox::app
