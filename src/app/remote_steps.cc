/*
 * Builds the head-controller and wallet dependencies from the App and runs the wallet,
 * announcement and MQTT start steps. app.db and app.cloud must be set before HcDepsOf, and so
 * before InitEvent, which calls it. The conf pointer of the wallet deps may be null, as it is for
 * the bind routes.
 */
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

void CreateOrUpdateWalletAccount(App& app) {
  // Kept in a local because the wallet deps take a pointer to it; it must live until the call
  // returns.
  const storage::ConfDeps conf = ConfDepsOf(app);
  if (auto st =
          wallet::CreateOrUpdateWalletAccount(WalletAccountDepsOf(app, &conf), "eth", "created");
      !st) {
    log::Errorf("Failed to create or update wallet account: %v", st.error());
  }
}

void AnnounceOwner(App& app) { remote::AnnounceOwner(*app.db, app.mqtt); }

void InitEvent(App& app) {
  const outbound::HcDeps hc = HcDepsOf(app);
  // An empty setting stays empty instead of being resolved into a path.
  const std::string& ca_file = app.platform.env.mqtt_ca_file;
  remote::InitEvent({*app.db, app.mqtt, *app.zconfig, hc, app.platform.runner,
                     ca_file.empty() ? "" : app.platform.paths.Resolve(ca_file)});
}

}  // namespace keelbox::app
