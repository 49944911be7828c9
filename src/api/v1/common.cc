/*
 * Turns the activate, upgrade, roll back and reset requests of the storage stack into state
 * changes on the service rows plus one task row. A handler binds the body, reads the service rows,
 * refuses if a row's state does not allow the operation, and only then writes, so the state checks
 * come before the first update. Upgrade and roll back share SwitchToUpgrading and differ in the
 * version and the rollback flag. The task row comes after the row changes, and a missing service
 * row is created, except in a reset, which has nothing to do then.
 */
#include "api/v1/common.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "appliance/version_rule.h"
#include "core/atomic_file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "db/db.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "http/bind.h"

namespace keelbox::api::v1 {

using http::Request;
using http::Response;

namespace {

constexpr std::string_view kParameterError = "Parameter error ";
constexpr std::string_view kServiceDeviceType = "tessel_crest";
constexpr std::string_view kVersionFile = "/opt/.version";
constexpr mode_t kVersionFileMode = 0644;

using db::IsTransitional;
using db::kStateInitializing;
using db::kStatePendingInit;
using db::kStateResetting;
using db::kStateUpgrading;

constexpr std::string_view kMsgBusy = "The storage service is being deployed or upgraded or reset";
constexpr std::string_view kMsgDeployFailed = "The storage service deploy failed, please reset";
constexpr std::string_view kMsgNotNow = "Unable to perform activation operation in current status";
constexpr std::string_view kMsgStatusFailed = "Failed to change svc deploy status";
// For the log only; the answer is a fixed text without the database error.
constexpr std::string_view kMsgUpdateFailed = "Update storage ServiceEntity failed:%s";
constexpr std::string_view kMsgTaskFailed = "storage task creation failed";
constexpr std::string_view kMsgNoLastVersion = "failed to get last version";
constexpr std::string_view kMsgVersionWrite = "Unable to write version info";

// The static is built on the first call and shared by later requests; C++ guarantees a single
// initialisation even when two threads arrive together.
const http::Binding<ActivateSevItem>& ActivateSevBinding() {
  static const auto binding = http::Binding<ActivateSevItem>("ActivateSevItem")
                                  .Field("default_package", &ActivateSevItem::default_package)
                                  .Field("use_cn_mirror", &ActivateSevItem::use_cn_mirror)
                                  .Field("deploy_type", &ActivateSevItem::deploy_type);
  return binding;
}

const http::Binding<UpgradeItem>& UpgradeBinding() {
  static const auto binding =
      http::Binding<UpgradeItem>("UpgradeItem").Field("version", &UpgradeItem::version);
  return binding;
}

const http::Binding<ResetServiceItem>& ResetServiceBinding() {
  static const auto binding = http::Binding<ResetServiceItem>("ResetServiceItem")
                                  .Field("force", &ResetServiceItem::force)
                                  .Field("retain_data", &ResetServiceItem::retain_data);
  return binding;
}

// A state from which an activation may start.
bool ActivationMayStart(std::string_view state) {
  // An allow-list: a state not named here, such as "finish" or "upgrading", refuses the
  // activation, and so does a state added later until it is listed.
  return state.empty() || state == kStatePendingInit || state == "upgrade_failed" ||
         state == "failed" || state == "reset_failed";
}

// The refusal of an upgrade or roll back in this state, if any.
std::optional<Response> UpgradeRefusal(std::string_view state) {
  if (IsTransitional(state)) return http::Fail(kMsgBusy);
  // These two states call for a reset first; "upgrade_failed" is not among them.
  if (state == "reset_failed" || state == "failed") return http::Fail(kMsgDeployFailed);
  return std::nullopt;
}

// Logs a failed read itself, so a caller only has to pick its answer.
Result<std::vector<db::ServiceEntity>> ServiceRows(db::Db& db) {
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) log::Infof(kMsgUpdateFailed, rows.error());
  return rows;
}

// Writes the deployment task; the failure answer, if any.
std::optional<Response> DeployTask(db::Db& db) {
  // Runs after the rows are switched, so a task is written only for rows that already show the new
  // state.
  if (auto task = db::CreateTask(db, db::kTaskObjSvc, db::kTaskTypeDeploy); !task) {
    log::Error(kMsgTaskFailed, task.error());
    return http::Fail(kMsgTaskFailed);
  }
  return std::nullopt;
}

// The common part of upgrade and roll back: every row checked first, so that a refusal changes
// none, then each updated with `change` (given as a record); `fresh` is created when there is no
// row. Returns the refusal or failure, nothing when the rows are "upgrading".
std::optional<Response> SwitchToUpgrading(db::Db& db, const db::ServiceEntity& change,
                                          db::ServiceEntity fresh) {
  auto rows = ServiceRows(db);
  if (!rows) return http::Fail(kMsgStatusFailed);
  for (const auto& row : *rows) {
    if (auto refused = UpgradeRefusal(row.svc_state)) return refused;
  }
  for (const auto& row : *rows) {
    // Updates leaves out the empty fields of the record, so one `change` serves every row and a
    // row keeps its stored version when the request named none.
    if (auto r = db.Updates(change, "id=?", {row.id}); !r) {
      log::Infof(kMsgUpdateFailed, r.error());
      return http::Fail(kMsgStatusFailed);
    }
  }
  if (rows->empty()) {
    // The caller supplies only what is particular to its request, such as the rollback flag; type
    // and state are the same for both.
    fresh.device_type = kServiceDeviceType;
    fresh.svc_state = kStateUpgrading;
    if (auto id = db.Create(fresh); !id) {
      log::Infof(kMsgUpdateFailed, id.error());
      return http::Fail(kMsgStatusFailed);
    }
  }
  return std::nullopt;
}

// The newest installer version on record: rows of components (the storage daemon's own
// version) do not count, nor deleted ones.
Result<std::string> LastInstallerVersion(db::Db& db) {
  // Both conditions name null beside the plain value because an SQL comparison with null is never
  // true; a row whose components is null would otherwise drop out.
  auto row = db.Model<db::VersionEntity>()
                 .Select({"id", "version"})
                 .Where("is_delete=? or is_delete is null", {false})
                 .Where("components='' or components is null")
                 .Last();
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(row->version);
}

}  // namespace

void ActivateSevItem::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names,
                     {{"DefaultPackage", default_package},
                      {"UseCnMirror", use_cn_mirror},
                      {"DeployType", deploy_type}});
}

void UpgradeItem::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"Version", version}});
}

void ResetServiceItem::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"Force", force}, {"RetainData", retain_data}});
}

void Common::RegisterRoutes(http::Router& router) {
  using http::Auth;
  using http::Method;
  using http::Runs;
  auto g = router.Group("/v1/service");
  g.Add(Method::kPost, "/activate_sev", Auth::kDevice, Runs::kDatabase,
        [this](Request& r) { return ActivateSev(r); });
  g.Add(Method::kPost, "/upgrade_sev", Auth::kDevice, Runs::kDatabase,
        [this](Request& r) { return UpgradeSev(r); });
  // Writes the version file through a flush to disk.
  g.Add(Method::kPost, "/rollback_sev", Auth::kDevice, Runs::kMayBlock,
        [this](Request& r) { return RollbackSev(r); });
  g.Add(Method::kPost, "/reset_vood", Auth::kDevice, Runs::kDatabase,
        [this](Request& r) { return ResetSev(r); });
  // Adds the app routes to the same router, so a single RegisterRoutes call covers them too.
  RegisterAppRoutes(router);
}

Response Common::ActivateSev(Request& req) {
  db::Db& db = deps_.db;
  log::Info("Start to activate storage service");
  ActivateSevItem item;
  const auto bound = http::BindJson(req, ActivateSevBinding(), item);
  // Logged before the check on `bound`, so a body that could not be bound leaves a line too.
  log::Infof("Start to activate sev,data is %s,use_cn_mirror is %s", item, item.use_cn_mirror);
  if (!bound) return http::Fail(kParameterError);

  auto rows = ServiceRows(db);
  if (!rows) return http::Fail(kMsgStatusFailed);
  // All rows are checked before the first write. With one row "failed" and one "finish" the
  // request is refused and the "failed" row keeps its state.
  for (const auto& row : *rows) {
    if (!ActivationMayStart(row.svc_state)) return http::Fail(kMsgNotNow);
  }
  for (const auto& row : *rows) {
    // Columns are named one by one so that false and empty values are stored as well:
    // use_cn_mirror false replaces an earlier true.
    if (auto r = db.UpdateColumns<db::ServiceEntity>({{"svc_state", kStateInitializing},
                                                      {"default_package", item.default_package},
                                                      {"use_cn_mirror", item.use_cn_mirror},
                                                      {"deploy_type", item.deploy_type}},
                                                     "id=?", {row.id});
        !r) {
      log::Infof(kMsgUpdateFailed, r.error());
      return http::Fail(kMsgStatusFailed);
    }
  }
  if (rows->empty()) {
    db::ServiceEntity row;
    row.device_type = kServiceDeviceType;
    row.svc_state = kStateInitializing;
    row.default_package = item.default_package;
    row.use_cn_mirror = item.use_cn_mirror;
    row.deploy_type = item.deploy_type;
    if (auto id = db.Create(row); !id) {
      log::Infof(kMsgUpdateFailed, id.error());
      return http::Fail(kMsgStatusFailed);
    }
  }
  if (auto failed = DeployTask(db)) return *failed;
  return http::Success("all storage service is deploying");
}

Response Common::UpgradeSev(Request& req) {
  UpgradeItem item;
  const auto bound = http::BindJson(req, UpgradeBinding(), item);
  log::Infof("Start to upgrade storage service,data is %s", item);
  if (!bound) return http::Fail(kParameterError);
  // An empty version is accepted and means that none was asked for; the rule applies to a given
  // one.
  if (!item.version.empty() && !appliance::IsValidVersion(item.version)) {
    return http::Fail(appliance::kInvalidVersionMessage);
  }

  db::ServiceEntity change;
  change.svc_state = kStateUpgrading;
  change.version = item.version;  // empty: the stored version stays
  // A set optional is an answer to send; an empty one means carry on.
  if (auto refused = SwitchToUpgrading(deps_.db, change, {})) return *refused;
  if (auto failed = DeployTask(deps_.db)) return *failed;
  return http::Success("all storage service is upgrading");
}

// Differs from an upgrade in that a version is settled before a row is touched, either the
// requested one or the newest on record.
Response Common::RollbackSev(Request& req) {
  UpgradeItem item;
  const auto bound = http::BindJson(req, UpgradeBinding(), item);
  log::Infof("Start to rollback storage service,data is %s", item);
  if (!bound) return http::Fail(kParameterError);

  // The requested version wins; the version table is read only when the request names none.
  std::string target = item.version;
  if (target.empty()) {
    auto last = LastInstallerVersion(deps_.db);
    // Without a version there is nothing to go back to.
    if (!last || last->empty()) return http::Fail(kMsgNoLastVersion);
    target = std::move(*last);
  }
  // Checked after the choice, so a version from the database has to follow the rule as well as one
  // from the request.
  if (!appliance::IsValidVersion(target)) return http::Fail(appliance::kInvalidVersionMessage);

  db::ServiceEntity change;
  change.svc_state = kStateUpgrading;
  change.version = target;
  // An upgrade's record does not set this; it marks the change as a roll back in the row.
  change.rollback = true;
  db::ServiceEntity fresh;
  fresh.rollback = true;
  if (auto refused = SwitchToUpgrading(deps_.db, change, std::move(fresh))) return *refused;
  if (auto failed = DeployTask(deps_.db)) return *failed;

  // Last step: a refusal or a failed database write above returns first and leaves the version
  // file as it was.
  if (auto st = core::WriteFileAtomic(deps_.paths.Resolve(kVersionFile), target, kVersionFileMode);
      !st) {
    log::Info(kMsgVersionWrite);
    return http::Fail(kMsgVersionWrite);
  }
  return http::Success("all storage service is rollback");
}

Response Common::ResetSev(Request& req) {
  db::Db& db = deps_.db;
  log::Info("Start to reset storage service");
  ResetServiceItem item;
  const auto bound = http::BindJson(req, ResetServiceBinding(), item);
  log::Info("Start to reset sev,data is ", item);
  if (!bound) {
    log::Error("Failed to reset sev", bound.error());
    return http::Fail("The parameter is incorrect");
  }

  // `force` lifts only the mining pool check; the app check below applies either way.
  if (!item.force) {
    // A null is_delete counts as not deleted, the same as 0.
    auto miners = db.Count<db::MinerRegisterEntity>(
        "(is_delete is null or is_delete=0) and status in (?,?)", {"finish", "initializing"});
    if (!miners) log::Error("Query miner number failed", miners.error());
    if (miners.value_or(0) > 0) {
      return http::Fail("The device has already joined the mining pool and cannot be reset");
    }
  }
  auto apps =
      db.Count<db::AppEntity>("state in (?,?,?)", {"finish", "upgrade_finish", "start_success"});
  if (!apps) log::Error("Query app number failed: ", apps.error());
  if (apps.value_or(0) > 0) return http::Fail("Please uninstall the deployed Apps first.");

  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) {
    log::Infof("Update ServiceEntity failed:%s", rows.error());
    return http::Fail("Failed to change reset status");
  }
  // Again every row before a write, so one busy row stops the reset of all.
  for (const auto& row : *rows) {
    if (IsTransitional(row.svc_state)) return http::Fail(kMsgNotNow);
  }
  // Without a service row there is nothing to switch, so no task is written either.
  if (rows->empty()) return http::Success("all storage service is resetting");

  // Reused for each row, hence the clear; columns of the previous row must not carry over.
  std::vector<db::ColumnValue> change;
  for (const auto& row : *rows) {
    // A part that is deployed (or failed) is to be reset; an empty or "pending_init" part stays.
    change.clear();
    // A row with cbs "", ipfs "finish", cyfs "pending_init" and svc "failed" gets ipfs_state and
    // svc_state set to "resetting"; cbs_state and cyfs_state are not in the update.
    for (const auto& [column, state] :
         {std::pair{"cbs_state", &row.cbs_state}, std::pair{"ipfs_state", &row.ipfs_state},
          std::pair{"cyfs_state", &row.cyfs_state}, std::pair{"svc_state", &row.svc_state}}) {
      if (!state->empty() && *state != kStatePendingInit) {
        change.push_back({column, kStateResetting});
      }
    }
    // retain_data as a column: a request to wipe the data is stored even over an earlier keep.
    change.push_back({"retain_data", item.retain_data});
    if (auto r = db.UpdateColumns<db::ServiceEntity>(change, "id=?", {row.id}); !r) {
      log::Infof("Update ServiceEntity failed:%s", r.error());
      return http::Fail("Failed to change reset status");
    }
  }
  // One task covers all rows and all four parts, unlike activate and upgrade, whose task names
  // kTaskObjSvc.
  if (auto task = db::CreateTask(db, db::kTaskObjAllStorage, db::kTaskTypeReset); !task) {
    log::Error("reset task creation failed", task.error());
    return http::Fail("reset task creation failed");
  }
  return http::Success("all storage service is resetting");
}

}  // namespace keelbox::api::v1
