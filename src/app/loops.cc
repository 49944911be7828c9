/*
 * Registers the periodic jobs with the App's scheduler, giving each a name, an interval and a
 * callback. The callbacks of StartLoops read app.deps, so the Deps must be built first and must
 * outlast the loops. Steps that share a callback run one after the other.
 */
#include "app/loops.h"

#include <chrono>

#include "app/app.h"
#include "app/deps.h"
#include "mining/join_mp.h"
#include "mining/miner_removal.h"
#include "mining/stake_sync.h"
#include "remote/friends.h"
#include "storage/failed_sweep.h"

namespace keelbox::app {

using std::chrono::seconds;

void StartLoops(App& app) {
  core::LoopScheduler& loops = app.loops;
  // This names the object that app.deps owns, so the reference the callbacks capture stays valid
  // after StartLoops returns.
  const Deps& deps = *app.deps;
  loops.Start("CronDeployCyfs", seconds(30), [&deps] { addons::DeployCyfs(deps.cyfs); });
  loops.Start("CronResetStorageSev", seconds(30), [&deps] {
    storage::ResetStorage(deps.reset).Run();
    mining::DeleteMinerTask(deps.mining);
  });
  loops.Start("CronSyncTessel", seconds(600), [&deps] {
    jobs::SyncTessel(deps.cloud_sync, jobs::kSyncPeriodic);
    jobs::SyncWifi(deps.cloud_sync);
  });
  loops.Start("CronDeploySvc", seconds(30), [&deps] { storage::DeploySvc(deps.deploy).Run(); });
  loops.Start("CronUpdateSvcFailed", seconds(900), [&app, &deps] {
    // The start-up sweep passes 0 and a start time as well; this periodic one passes 30.
    storage::SweepTimedOutWork({app.platform, *app.db, deps.wifi}, 30);
  });
  loops.Start("CronDeleteData", seconds(600),
              [&deps] { mining::PurgeExpiredShares(deps.share_expiry); });
  loops.Start("CronDeployApp", seconds(30), [&deps] { apps::DeployApp(deps.app_jobs).Run(); });
  loops.Start("CronOperApp", seconds(30), [&deps] { apps::OperApp(deps.app_jobs).Run(); });
  loops.Start("CronJoinMp", seconds(30), [&deps] {
    mining::JoinMp(deps.mining);
    // The loop leaves force off, where InitCrestInfo sets it for the single run at start.
    mining::ProcessPendingStakeSync(deps.mining, /*force=*/false);
  });
  loops.Start("CronSetWifi", seconds(30), [&deps] { device::SetWifi(deps.wifi); });
  loops.Start("CronUpdateAp", seconds(1800), [&deps] { device::UpdateAp(deps.wifi); });
}

void StartAnnounceLoop(App& app) {
  app.loops.Start("CronAnnounceOwner", seconds(30),
                  [&app] { remote::AnnounceOwner(*app.db, app.mqtt); });
}

}  // namespace keelbox::app
