/*
 * Builds the mining dependencies anew at each call, dereferencing app.cloud and
 * app.storage_daemon, which must be set.
 */
#include "app/mining_jobs.h"

#include "app/app.h"
#include "app/storage_jobs.h"

namespace keelbox::app {

mining::MiningDeps MiningDepsOf(App& app) {
  return mining::MiningDeps{ConfDepsOf(app), *app.cloud, *app.storage_daemon, app.share_lock};
}

}  // namespace keelbox::app
