/*
 * Runs the storage operations of the optional services on the App's parts: the deployment takes
 * the configuration deps and app.ood, the others just the platform and the device configuration.
 */
#include "app/cyfs_steps.h"

#include "app/app.h"
#include "app/storage_jobs.h"
#include "storage/cyfs_ops.h"

namespace keelbox::app {

void DeployCyfs(App& app) { storage::DeployCyfs({ConfDepsOf(app), *app.ood}); }
void UninstallIpfs(App& app) { storage::UninstallIpfs({app.platform, *app.zconfig}); }
void UninstallCbs(App& app) { storage::UninstallCbs({app.platform, *app.zconfig}); }
void UninstallCyfs(App& app) { storage::UninstallCyfs({app.platform, *app.zconfig}); }
void InitCyfs(App& app) { storage::InitCyfs({app.platform, *app.zconfig}); }

}  // namespace keelbox::app
