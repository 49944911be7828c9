#pragma once

// The App's steps of the MQTT link, the head controller and the device wallet: called from the
// start-up order, the loop table, the bind routes' deps and the storage daemon's configuration.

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
// Loop job (CronAnnounceOwner): the owner announcement.
void AnnounceOwner(App& app);
// The MQTT side's start (broker.enable).
void InitEvent(App& app);

}  // namespace keelbox::app
