/*
 * Carries out the pending installs, upgrades and uninstalls of apps, one after another. Run first
 * asks ReadyStack whether the services are deployed, then takes the waiting app rows, parses their
 * "parms" and hands each installable one to DeployOne. That picks up the app's task, checks the
 * values and goes through RunSpecial for four named apps or RunGeneric for the rest, then writes
 * the outcome to the task and app rows. A failed deployment ends the pass, so the apps behind it
 * keep their state. QbittorrentLogin repeats the credential choice of the install for other
 * callers.
 */
#include <optional>
#include <string>
#include <vector>

#include "appliance/service_ops.h"
#include "apps/app_conf.h"
#include "apps/app_installers.h"
#include "apps/app_jobs.h"
#include "apps/app_ops.h"
#include "apps/app_params.h"
#include "apps/app_secrets.h"
#include "apps/app_task_end.h"
#include "core/log.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "device/identity.h"
#include "security/random.h"
#include "zconfig.pb.h"

namespace keelbox::apps {
namespace {

using db::kStateInitializing;
using db::kStateUpgrading;
constexpr std::string_view kStateUninstalling = "uninstalling";
constexpr std::string_view kSambaRoot = "/data/time/";
constexpr std::string_view kQbittorrentPort = "8090";

constexpr std::string_view kMsgTaskFailed = "Update TaskEntity failed:%s";
constexpr std::string_view kMsgAppFailed = "Update ServiceEntity failed:%s";

bool IsSpecial(std::string_view name) {
  return name == "smbt" || name == "qbittorrent" || name == "zorvi_ai_lite" ||
         name == "filecoin_station";
}

// What one pass knows of the stack and the device.
struct PassContext {
  bool use_cn_mirror = false;
  std::string deploy_type;
  std::string ipaddress;
  std::string order_id;
  std::string device_tail;  // last 6 characters of the device id; empty when shorter
};

// Nothing means that the pass must not start: the service rows could not be read, there are none,
// or one of them is not deployed yet.
std::optional<PassContext> ReadyStack(const AppJobDeps& deps) {
  db::Db& db = deps.conf.db;
  auto services = db.Find<db::ServiceEntity>();
  if (!services) {
    log::Errorf("read service rows failed: %s", services.error());
    return std::nullopt;
  }
  if (services->empty()) return std::nullopt;
  for (const auto& s : *services) {
    if (!db::IsDeployed(s.svc_state)) return std::nullopt;
  }
  PassContext ctx;
  // The last service row speaks for the whole stack; the check for an empty list above is what
  // makes back() valid.
  ctx.use_cn_mirror = services->back().use_cn_mirror;
  ctx.deploy_type = services->back().deploy_type;

  auto crest = db.Last<db::CrestEntity>();
  // A missing device record does not stop the pass. Address, order id and tail stay empty, which
  // later means no state report and a fallback share host name.
  if (!crest) return ctx;
  ctx.ipaddress = crest->ipaddress;
  // Guards the subtraction, which would wrap around for an id under 6 characters and make substr
  // throw. "abc123456" gives "123456".
  if (crest->device_id.size() > 5) {
    ctx.device_tail = crest->device_id.substr(crest->device_id.size() - 6);
  }
  ctx.order_id = device::DeviceOrderId(db, deps.conf.box.zconfig, deps.conf.box.paths, *crest);
  return ctx;
}

// The install record of a special app with the defaults of absent members.
Result<NewAppInstallItem> SpecialItem(const AppJobDeps& deps, const db::AppEntity& app,
                                      const AppParams& p, const PassContext& ctx) {
  const proto::ZConfig& z = deps.conf.box.zconfig;
  NewAppInstallItem item;
  item.name = app.name;
  item.use_cn_mirror = ctx.use_cn_mirror;
  item.upgrade = app.state == kStateUpgrading;
  item.uninstall = app.state == kStateUninstalling;
  item.version = app.version;
  item.deploy_type = ctx.deploy_type;
  if (app.name == "smbt") {
    // An empty password counts as absent. The drawn default is stored under its own name, so later
    // passes get the same one.
    if (p.samba_pass && !p.samba_pass->empty()) {
      item.samba_pass = *p.samba_pass;
    } else {
      auto drawn = DrawnCredential(deps.conf.db, kSambaPassSecret);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      item.samba_pass = std::move(*drawn);
    }
    // Has to follow the choice of the password: when the request has no confirmation, it takes the
    // value just settled, drawn or given.
    item.samba_pass_confirm = p.samba_pass_confirm.value_or(item.samba_pass);
    item.samba_quota_size = p.samba_quota_size.value_or(z.smbt().quota());
    item.samba_share_name = p.samba_share_name.value_or(z.smbt().default_share_name());
    const std::string dir =
        p.samba_path && !p.samba_path->empty() ? *p.samba_path : z.smbt().default_path();
    item.samba_path = deps.conf.box.paths.Resolve(std::string(kSambaRoot) + dir);
    // A device type "box" with the tail "a1b2c3" gives "box-a1b2c3", and without a tail
    // "box-timemachine".
    item.netbios = z.deploy().device_type() + "-" +
                   (ctx.device_tail.empty() ? std::string("timemachine") : ctx.device_tail);
  } else if (app.name == "qbittorrent") {
    // User and password fall back independently, so a request may set one and leave the other at
    // its default. QbittorrentLogin follows the same rule and must change together with this one.
    item.qb_username =
        p.qb_username && !p.qb_username->empty() ? *p.qb_username : std::string(kDefaultQbUser);
    if (p.qb_password && !p.qb_password->empty()) {
      item.qb_password = *p.qb_password;
    } else {
      auto drawn = DrawnCredential(deps.conf.db, kQbPasswordSecret);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      item.qb_password = std::move(*drawn);
    }
  } else if (app.name == "zorvi_ai_lite") {
    // Drawn anew for each item and not stored here. RunSpecial passes this same item to the
    // installer and to the registration, so both see one secret.
    item.secret = security::RandSeq(kDrawnSecretLength);
    item.openai_api_key_env = p.open_ai_api_key.value_or("");
    item.enable_knowledge_env = p.enable_knowledge.value_or(false);
  } else if (app.name == "filecoin_station") {
    item.fil_wallet_address = p.fil_wallet_address.value_or("");
  }
  return item;
}

// Installs a special app and registers it with the storage daemon where it has an entry.
Status RunSpecial(const AppJobDeps& deps, const db::AppEntity& app, const AppParams& p,
                  const PassContext& ctx) {
  auto item = SpecialItem(deps, app, p, ctx);
  if (!item) return std::unexpected(std::move(item.error()));
  // A failed install returns before the registration, which leaves the storage daemon's entry as
  // it was.
  if (auto st = NewAppInstall(deps.conf.box, *item); !st) return st;
  bool registered = true;
  if (app.name == "qbittorrent") {
    registered =
        item->uninstall
            ? DeleteAppConf(deps.conf, "qbittorrent")
            : UpdateAppConf(deps.conf, "", "qbittorrent", item->qb_password, item->qb_username,
                            "http://" + ctx.ipaddress + ":" + std::string(kQbittorrentPort));
  } else if (app.name == "zorvi_ai_lite") {
    registered = item->uninstall
                     ? DeleteAppConf(deps.conf, kChatAppName)
                     : UpdateAppConf(deps.conf, item->secret, "zorvi_ai_lite", "", "", "");
  } else {
    // The other special apps, "smbt" and "filecoin_station", have no entry there, so the daemon is
    // not restarted for them.
    return {};
  }
  (void)appliance::RestartMpd(deps.conf.box);  // logged; the deployment goes on
  // Reported only after the restart. The caller then marks the task failed although the installer
  // itself succeeded.
  if (!registered) return Fail(ErrorKind::kUnknown, "the app could not be registered");
  return {};
}

// The generic installer with the app's port and password (drawn at its first install).
Status RunGeneric(const AppJobDeps& deps, const db::AppEntity& app, const PassContext& ctx,
                  std::string_view command) {
  db::Db& db = deps.conf.db;
  int64_t port = 0;
  std::string password;
  // An upgrade or uninstall finds the row of the first install here and so works with the same
  // port and password.
  if (auto sec = db.First<db::AppSecEntity>("name = ?", {app.name}); sec) {
    port = sec->port;
    password = std::move(sec->password);
  } else if (sec.error().Is(ErrorKind::kNotFound)) {
    port = GetPort(deps.conf.box.clock);
    password = security::RandSeq(kDrawnSecretLength);
    log::Info("Record does not exist");
    db::AppSecEntity row;
    row.name = app.name;
    row.port = port;
    row.password = password;
    // A failed write is only logged; the install goes on with the values in hand.
    if (auto id = db.Create(row); !id) log::Errorf("creation app secret failed: %s", id.error());
  } else {
    log::Infof("Get data Error: %v\n", sec.error());
  }
  AppRunRequest request;
  request.download_url = app.download_url;
  request.name = app.name;
  request.version = app.version;
  request.upgrade = app.state == kStateUpgrading;
  request.uninstall = app.state == kStateUninstalling;
  request.command = std::string(command);
  request.deploy_type = ctx.deploy_type;
  // Only these two get values from the secret row: "mysql" both port and password, "wordpress" the
  // port alone. For other apps the params keep their defaults.
  if (app.name == "mysql") {
    request.params = {port, password};
  } else if (app.name == "wordpress") {
    request.params.port = port;
  }
  return AppRun(deps.conf.box, request);
}

// What Run does after an app: kReport sends its state on and continues with the next one, kEndJob
// leaves the loop at once.
enum class AppEnd { kReport, kEndJob };

AppEnd DeployOne(const AppJobDeps& deps, const db::AppEntity& app, const AppParams& params,
                 const PassContext& ctx) {
  db::Db& db = deps.conf.db;
  const bool uninstall = app.state == kStateUninstalling;
  // The last branch means uninstalling, as Run selects just these three states. Only the generic
  // installer uses the command.
  const std::string& command = app.state == kStateInitializing ? app.install_ex_cmd
                               : app.state == kStateUpgrading  ? app.upgrade_ex_cmd
                                                               : app.un_install_ex_cmd;
  auto task = db::PickUpTask(db, {app.name, db::kTaskTypeDeploy},
                             [](const Error& e) { log::Infof("Update TaskProcess failed:%s", e); });
  // With no task to take, nothing is run, but the app's current state is still reported.
  if (!task) return AppEnd::kReport;

  // Values that would reach a command outside their rules fail the task; nothing runs.
  if (auto refusal = AppValuesRefusal(app.version, params)) {
    log::Errorf("refusing to deploy %s: %s", app.name, *refusal);
    // Passes the state read before the work, from which UpdateEntities tells a failed uninstall
    // from a failed install or upgrade.
    UpdateEntities(db, task->id, app.name, app.state);
    return AppEnd::kEndJob;
  }

  db::AppEntity change;
  if (IsSpecial(app.name)) {
    if (auto st = RunSpecial(deps, app, params, ctx); !st) {
      log::Errorf("deploy app %s failed: %s", app.name, st.error());
      UpdateEntities(db, task->id, app.name, app.state);
      return AppEnd::kEndJob;
    }
    change.state = uninstall ? "uninstall_success" : "finish";
    change.service_state = "start";
  } else {
    if (auto st = RunGeneric(deps, app, ctx, command); !st) {
      UpdateEntities(db, task->id, app.name, app.state);
      return AppEnd::kEndJob;
    }
    change.state = uninstall ? "uninstall_success" : "finish";
    change.service_state = uninstall ? "stop" : "start";
    // Comes after the installer has used the row. A later install then finds none and draws a new
    // port and password.
    if (uninstall) {
      if (auto r = db.Delete<db::AppSecEntity>("name = ?", {app.name}); !r) {
        log::Errorf("delete app secret failed: %s", r.error());
      }
    }
  }
  // The work is already done at this point, so errors in these writes are logged and do not turn
  // the result into a failure.
  if (auto r = db::FinishTask(db, task->id, /*success=*/true); !r)
    log::Infof(kMsgTaskFailed, r.error());
  if (auto r = db.Updates(change, "id=?", {app.id}); !r) log::Infof(kMsgAppFailed, r.error());
  if (!app.version.empty()) {
    db::AppVersionEntity version;
    version.name = app.name;
    version.version = app.version;
    if (auto id = db.Create(version); !id) log::Error("creation app version failed", id.error());
  }
  return AppEnd::kReport;
}

}  // namespace

void DeployApp::Run() {
  db::Db& db = deps_.conf.db;
  const auto ctx = ReadyStack(deps_);
  if (!ctx) return;
  auto apps = db.Find<db::AppEntity>("state in (?,?,?)",
                                     {kStateInitializing, kStateUninstalling, kStateUpgrading});
  if (!apps) {
    log::Errorf("read app rows failed: %s", apps.error());
    return;
  }
  for (const db::AppEntity& app : *apps) {
    // An empty column is not valid JSON and would end the pass as a parse error; "null" parses to
    // parameters that are all unset.
    auto params = ParseAppParams(app.parms.empty() ? std::string_view("null") : app.parms);
    if (!params) {
      log::Infof("parms Unmarshal failed:%s", params.error());
      return;
    }
    LogAppParams(app.parms);
    // Checked before DeployOne, so an app outside the list keeps both its state and its task
    // untouched.
    if (!IsInstallable(deps_.conf.box.zconfig, app.name)) continue;
    if (DeployOne(deps_, app, *params, *ctx) == AppEnd::kEndJob) return;

    // The loop variable is a copy from before the deployment. Reading the row again makes the
    // report carry the new state, such as "finish" instead of "initializing".
    auto now = db.First<db::AppEntity>("id=?", {app.id});
    if (!now) {
      log::Errorf("read app row failed: %s", now.error());
      continue;
    }
    // Needs both an order id, which is empty without a device record, and a callback that has been
    // set.
    if (!ctx->order_id.empty() && deps_.sync_app_soft_data) {
      deps_.sync_app_soft_data(now->name, now->version, now->state, ctx->order_id);
    }
  }
}

std::pair<std::string, std::string> QbittorrentLogin(db::Db& db) {
  std::string user(kDefaultQbUser);
  std::optional<std::string> password;
  if (auto app = db.First<db::AppEntity>("name = ?", {"qbittorrent"}); app) {
    // Stored parameters that do not parse are passed over, which leaves the default user and the
    // drawn password.
    if (auto p = ParseAppParams(app->parms.empty() ? std::string_view("null") : app->parms)) {
      if (p->qb_username && !p->qb_username->empty()) user = *p->qb_username;
      if (p->qb_password && !p->qb_password->empty()) password = *p->qb_password;
    }
  }
  // May draw and store the default if no install has done so yet; a later install without a
  // password of its own then uses the same one.
  if (!password) {
    auto drawn = DrawnCredential(db, kQbPasswordSecret);
    if (!drawn) log::Errorf("read the qBittorrent password failed: %s", drawn.error());
    // On an error the password becomes an empty string, so the dereference in the return is valid
    // on every path.
    password = drawn.value_or("");
  }
  return {std::move(user), std::move(*password)};
}

}  // namespace keelbox::apps
