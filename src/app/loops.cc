#include "app/loops.h"

#include <chrono>

#include "app/app.h"
#include "app/cyfs_steps.h"
#include "app/pending_steps.h"
#include "app/storage_jobs.h"
#include "app/wifi_steps.h"
#include "storage/failed_sweep.h"

namespace keelbox::app {

using std::chrono::seconds;

void StartLoops(App& app) {
  core::LoopScheduler& loops = app.loops;
  loops.Start("CronDeployCyfs", seconds(30), [&app] { DeployCyfs(app); });
  loops.Start("CronResetStorageSev", seconds(30), [&app] {
    storage::ResetStorage(ResetDepsOf(app)).Run();
    DeleteMinerTask(app);
  });
  loops.Start("CronSyncTessel", seconds(600), [&app] {
    SyncTessel(app);
    SyncWifi(app);
  });
  loops.Start("CronDeploySvc", seconds(30),
              [&app] { storage::DeploySvc(DeployDepsOf(app)).Run(); });
  loops.Start("CronUpdateSvcFailed", seconds(900), [&app] {
    storage::SweepTimedOutWork({app.platform, *app.db}, 30);
  });
  loops.Start("CronDeleteData", seconds(600),
              [&app] { mining::PurgeExpiredShares(ShareExpiryDepsOf(app)); });
  loops.Start("CronDeployApp", seconds(30), [&app] { DeployApp(app); });
  loops.Start("CronOperApp", seconds(30), [&app] { OperApp(app); });
  loops.Start("CronJoinMp", seconds(30), [&app] {
    JoinMp(app);
    ProcessPendingStakeSync(app);
  });
  loops.Start("CronSetWifi", seconds(30), [&app] { SetWifi(app); });
  loops.Start("CronUpdateAp", seconds(1800), [&app] { UpdateAp(app); });
}

void StartAnnounceLoop(App& app) {
  app.loops.Start("CronAnnounceOwner", seconds(30), [&app] { AnnounceOwner(app); });
}

}  // namespace keelbox::app
