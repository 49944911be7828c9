/*
 * Deploys, removes and re-initialises CYFS, and runs the uninstall scripts of two neighbouring
 * services. The deployment is driven by the database: a service row in state "initializing"
 * together with a waiting task leads to activation of the OOD with the task's bind record, then to
 * updates of the row, the CBS file and the task. Removal and initialisation are shell commands
 * passed to the box's runner, with their paths resolved through the box first. Errors end in the
 * log, so callers cannot tell from a return whether a step worked.
 */
#include "addons/cyfs_ops.h"

#include <chrono>
#include <string>

#include "appliance/service_ops.h"
#include "core/command_runner.h"
#include "core/files.h"
#include "core/log.h"
#include "db/db.h"
#include "db/task_rows.h"

namespace keelbox::addons {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCyfsOod = "/usr/sbin/CYFSOOD";
constexpr std::string_view kCyfsOodLog = "/var/log/cyfsood";
constexpr std::string_view kCyfsRoot = "/cyfs";
constexpr std::string_view kIpfsUninstall = "/tmp/ipfs/script/ipfs/uninstall_ipfs.sh";
constexpr std::string_view kCbsUninstall = "/tmp/cbs/script/cbs/uninstall_cbs.sh";
// The pause follows each failed try, the last one included: 30 * 10 s makes 300 s of waiting at
// most, plus the time of the checks.
constexpr int kTokenWaitTries = 30;
constexpr auto kTokenWaitPause = 10s;

constexpr std::string_view kMsgTaskProcess = "Update cyfs TaskProcess failed:%s";

// Runs an uninstall script when it is there, its output going to the daemon's own streams.
void RunUninstallScript(const appliance::BoxContext& box, std::string_view script,
                        std::string_view start, std::string_view failed) {
  const std::string path = box.paths.Resolve(script);
  if (!core::Exists(path)) return;
  log::Info(start);
  // An error result means the command could not be run; a result that is not Ok() means that it
  // ran and failed. The output is forwarded in both of the latter's cases, before the failure is
  // logged.
  auto r = box.runner.Run(core::BashCommand("bash " + core::ShellQuote(path)));
  if (!r) {
    log::Error(failed, r.error());
  } else {
    if (!r->out.empty()) std::fwrite(r->out.data(), 1, r->out.size(), stdout);
    if (!r->Ok()) log::Error(failed, r->Describe());
  }
}

}  // namespace

// Rows in another state than "initializing" are passed over, and so is a row for which no task can
// be picked up; that row stays as it is.
void DeployCyfs(const CyfsDeps& deps) {
  db::Db& db = deps.conf.db;
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows || rows->empty()) return;
  for (const db::ServiceEntity& row : *rows) {
    const bool ipfs_wanted = row.ipfs_state != "pending_init";
    if (row.cyfs_state != "initializing") continue;
    auto task = db::PickUpTask(db, {db::kTaskObjCyfs, db::kTaskTypeDeploy},
                               [](const Error& e) { log::Infof(kMsgTaskProcess, e); });
    if (!task) continue;

    auto binds = db.Model<db::BindEntity>().Where("task_id=?", {task->id}).Find();
    if (binds && !binds->empty()) {
      // If several bind records carry this task id, the last one returned is used.
      const db::BindEntity& bind = binds->back();
      auto token = deps.ood.GetCyfsToken();
      // A token that cannot be read becomes a failed activation, so both errors take the same way
      // out. The empty host makes the client use its default.
      Status activated =
          token ? deps.ood.ActivateVood("", *token, {bind.owner, bind.desc, bind.sec, bind.index})
                : Status(std::unexpected(token.error()));
      if (!activated) {
        if (auto st = db::FinishTask(db, task->id, false); !st)
          log::Infof(kMsgTaskProcess, st.error());
        // Ends the whole run, not just this row: later rows are not looked at until the job is
        // started again.
        return;
      }
      // A failed check does not undo the activation. The device id is then stored as an empty
      // string and the deployment continues.
      auto info = deps.ood.CheckCyfs("", *token);
      const std::string device_id = info ? info->bind_info.device_id : std::string();
      if (auto r = db.UpdateColumns<db::ServiceEntity>({{"device_id_real", device_id}}, "id=?",
                                                       {row.id});
          !r) {
        log::Infof(kMsgTaskProcess, r.error());
      }
      if (row.cbs_state != "pending_init") {
        daemon_conf::CbsUpdate update;
        update.vrel_account = row.vrel_account;
        update.support_cyfs = true;
        update.support_ipfs = ipfs_wanted;
        // The file is written before the restart, so that the service comes up with the new
        // settings.
        daemon_conf::UpdateCbsToml(deps.conf, update);
        (void)appliance::RestartService(deps.conf.box, "cbs");  // logged; the deployment goes on
      }
    }
    // Moving the row out of "initializing" keeps the next run from deploying it again.
    if (auto r = db.UpdateColumns<db::ServiceEntity>(
            {{"cyfs_state", "finish"}, {"cyfs_service_state", "start"}}, "id=?", {row.id});
        !r) {
      log::Infof("Update cyfs ServiceEntity failed:%s", r.error());
    }
    if (auto st = db::FinishTask(db, task->id, true); !st) {
      log::Infof("Update cyfs TaskEntity failed:%s", st.error());
    }
  }
}

void UninstallIpfs(const appliance::BoxContext& box) {
  RunUninstallScript(box, kIpfsUninstall, "Start to reset ipfs", "uninstall ipfs failed :");
}

void UninstallCbs(const appliance::BoxContext& box) {
  RunUninstallScript(box, kCbsUninstall, "Start to reset cbs", "uninstall cbs failed :");
}

void UninstallCyfs(const appliance::BoxContext& box) {
  log::Info("Start to reset cyfs");
  if (!core::Exists(box.paths.Resolve(kCyfsOod))) return;
  // A step after `;` runs even if the one before it failed, and `echo &&` succeeds in any case, so
  // the directories are removed whatever the kills did. The braces stand outside the quotes
  // because bash does not expand them inside: '/cyfs'/{data,etc} becomes /cyfs/data and /cyfs/etc.
  // The exit status is that of the last rm.
  const std::string text =
      "rm -rf " + core::ShellQuote(box.paths.Resolve(kCyfsOodLog)) +
      " && systemctl stop ood && killall -9 ood-daemon;kill -9 `ps -ef |grep cyfs/services "
      "|grep -v 'grep' |awk '{print $2}'`;killall -9 ood-installer; echo && rm -rf " +
      core::ShellQuote(box.paths.Resolve(kCyfsRoot)) +
      "/{data,etc,log,ood-installer,run,services,tmp};";
  auto r = box.runner.Run(core::BashCommand(text));
  if (!r) {
    log::Error("uninstall cyfs failed :", r.error());
  } else if (!r->Ok()) {
    log::Error("uninstall cyfs failed :", r->Describe());
  }
}

void InitCyfs(const appliance::BoxContext& box) {
  log::Info("Start to init cyfs");
  if (!core::Exists(box.paths.Resolve(kCyfsOod))) return;
  const std::string log_file = core::ShellQuote(box.paths.Resolve(kCyfsOodLog));
  // The installer gets "yes" on its standard input and runs in the background. The status checked
  // below therefore says nothing about how the installation ended; that is what the polling of the
  // log is for.
  const std::string init = "nohup echo 'yes' | CYFSOOD >" + log_file + " 2>&1 &";
  log::Infof("init cmd is  : %+v", init);
  if (auto r = box.runner.Run(core::BashCommand(init)); !r) {
    log::Error("init cyfs error is :", r.error());
  } else if (!r->Ok()) {
    log::Error("init cyfs error is :", r->Describe());
  }
  // grep succeeds once the log has a line with access_token as a whole word. A log that does not
  // exist yet counts as a failed try.
  const std::string check = "cat " + log_file + " |grep -w access_token";
  for (int i = 0; i < kTokenWaitTries; ++i) {
    auto r = box.runner.Run(core::BashCommand(check));
    if (r && r->Ok()) break;
    log::Error("check cyfs error is :", r ? r->Describe() : r.error().message);
    box.clock.Sleep(kTokenWaitPause);
  }
  (void)appliance::RestartService(box, "ood");  // logged; the deployment goes on
}

}  // namespace keelbox::addons
