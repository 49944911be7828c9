#include "app/remote_steps.h"

#include "app/app.h"
#include "app/storage_jobs.h"
#include "core/log.h"
#include "outbound/cloud_http.h"
#include "remote/friends.h"
#include "remote/mqtt_start.h"
#include "storage/conf_files.h"

namespace keelbox::app {

outbound::HcDeps HcDepsOf(App& app) {
  return outbound::HcDeps{*app.db, *app.cloud, app.platform.http,
                          app.platform.env.hc_directory_url};
}

wallet::WalletAccountDeps WalletAccountDepsOf(App& app, const storage::ConfDeps* conf) {
  std::string dir = app.platform.paths.Resolve(app.platform.env.home + "/" +
                                               std::string(wallet::kKeystoreDirName));
  return wallet::WalletAccountDeps{*app.db, app.platform.clock, std::move(dir), {}, conf};
}

void CreateOrUpdateWalletAccount(App& app) { CreateOrUpdateWalletAccount(app, "eth", "created"); }

void CreateOrUpdateWalletAccount(App& app, std::string_view wallet_type, std::string_view status) {
  const storage::ConfDeps conf = ConfDepsOf(app);
  if (auto st =
          wallet::CreateOrUpdateWalletAccount(WalletAccountDepsOf(app, &conf), wallet_type, status);
      !st) {
    log::Errorf("Failed to create or update wallet account: %v", st.error());
  }
}

void AnnounceOwner(App& app) { remote::AnnounceOwner(*app.db, app.mqtt); }

void InitEvent(App& app) {
  const outbound::HcDeps hc = HcDepsOf(app);
  const std::string& ca_file = app.platform.env.mqtt_ca_file;
  remote::InitEvent({*app.db, app.mqtt, *app.zconfig, hc, app.platform.runner,
                     ca_file.empty() ? "" : app.platform.paths.Resolve(ca_file)});
}

void SubscribeFriends(App& app, std::string_view topic) {
  remote::SubscribeFriends(*app.db, app.mqtt, topic);
}

void UnsubscribeFriends(App& app, std::string_view topic) { app.mqtt.Unsubscribe(topic); }

void GetHcInfo(App& app, std::string_view first, std::string_view user_uuid) {
  (void)outbound::GetHcInfo(HcDepsOf(app), first, user_uuid);  // logged there
}

std::string GetHcIp(App& app, std::string_view device_id) {
  return outbound::GetHcIp(HcDepsOf(app), device_id).value_or("");
}

void UpdateHcEntityIp(App& app, std::string_view address) {
  if (auto st = outbound::UpdateHcEntityIp(*app.db, address); !st) {
    log::Errorf("Failed to update hc ip: %v", st.error());
  }
}

Status UpdateHcEntityBind(App& app, bool bind) {
  return outbound::UpdateHcEntityBind(*app.db, bind);
}

}  // namespace keelbox::app
