#pragma once

// The storage lifecycle jobs as the loops run them, with their dependencies taken from the App.

#include "mining/share_expiry.h"
#include "storage/app_jobs.h"
#include "storage/conf_files.h"
#include "storage/deploy_svc.h"
#include "storage/lifecycle_hooks.h"
#include "storage/reset_storage.h"

namespace keelbox::app {

struct App;

storage::LifecycleHooks LifecycleHooksOf(App& app);
storage::ConfDeps ConfDepsOf(App& app);
storage::DeployDeps DeployDepsOf(App& app);
storage::ResetDeps ResetDepsOf(App& app);
mining::ShareExpiryDeps ShareExpiryDepsOf(App& app);
storage::AppJobDeps AppJobDepsOf(App& app);

}  // namespace keelbox::app
