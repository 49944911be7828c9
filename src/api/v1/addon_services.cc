/*
 * Shares one deploy routine and one start/stop routine between the handlers of the optional
 * services, each of which passes in its wording and column name. Deploy marks a state column
 * "initializing" in the service row and leaves a task row behind. OpService runs the systemd
 * command within the request, then records the requested word and finishes its own task. A
 * database write that fails ends either path with an answer, apart from closing the task, which is
 * only logged.
 */
#include "api/v1/addon_services.h"

#include "appliance/service_ops.h"
#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "http/bind.h"

namespace keelbox::api::v1 {

namespace {

constexpr std::string_view kServiceDeviceType = "tessel_crest";

const http::Binding<OpServiceItem>& OpServiceBinding() {
  static const auto binding =
      http::Binding<OpServiceItem>("OpServiceItem").Field("op_type", &OpServiceItem::op_type);
  return binding;
}

}  // namespace

void OpServiceItem::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"OpType", op_type}});
}

namespace addon_detail {

http::Response Deploy(db::Db& db, const DeployTexts& t) {
  log::Info(t.start_log);
  auto row = db.First<db::ServiceEntity>("device_type=?", {kServiceDeviceType});
  if (row) {
    // Indexed like DeployTexts::busy, 0 cbs, 1 ipfs, 2 cyfs; both must keep the same numbering.
    // With order {2, 0, 1} and all states busy, the cyfs text is the answer.
    const std::string* states[3] = {&row->cbs_state, &row->ipfs_state, &row->cyfs_state};
    for (int i : t.order) {
      if (db::IsTransitional(*states[i])) return http::Fail(t.busy[i]);
    }
    if (auto r = db.UpdateColumns<db::ServiceEntity>({{t.column, "initializing"}}, "device_type=?",
                                                     {kServiceDeviceType});
        !r) {
      log::Infof(t.update_log, r.error());
      return http::Fail(t.status_failed);
    }
  } else {
    // Only a missing row leads on to creating one; after another database error a second row could
    // be added beside an existing one.
    if (!row.error().Is(ErrorKind::kNotFound)) {
      log::Infof(t.update_log, row.error());
      return http::Fail(t.status_failed);
    }
    db::ServiceEntity fresh;
    fresh.device_type = kServiceDeviceType;
    auto id = db.Create(fresh);
    // A failed create passes its error on, so the one check below covers both writes.
    Result<int64_t> r =
        id ? db.UpdateColumns<db::ServiceEntity>({{t.column, "initializing"}}, "id=?", {*id}) : id;
    if (!r) {
      log::Infof(t.update_log, r.error());
      return http::Fail(t.status_failed);
    }
  }
  if (auto task = db::CreateTask(db, t.task_obj, db::kTaskTypeDeploy); !task) {
    log::Error(t.task_failed, task.error());
    return http::Fail(t.task_failed);
  }
  return http::Success(t.success);
}

http::Response OpService(const AddonDeps& deps, http::Request& req, const OpTexts& t) {
  db::Db& db = deps.db;
  OpServiceItem item;
  const auto bound = http::BindJson(req, OpServiceBinding(), item);
  if (!t.start_log.empty()) log::Info(t.start_log, item);
  if (!bound) {
    if (!t.bind_log.empty()) log::Error(t.bind_log, bound.error());
    return http::Fail("The parameter is incorrect");
  }
  auto task = db::CreateInlineTask(db, t.service, item.op_type);
  if (!task) {
    log::Error(t.task_failed, task.error());
    return http::Fail(t.task_failed);
  }
  // The answer reports the recorded state; a failed command is in the log, and the app sees
  // the service's real state through the check routes.
  if (item.op_type == "start") {
    (void)appliance::RestartService(deps.box, t.service);
  } else {
    (void)appliance::StopService(deps.box, t.service);
  }
  // Written after the command; the column holds op_type word for word, so "stop" is stored as
  // "stop".
  if (auto r = db.UpdateColumns<db::ServiceEntity>({{t.column, item.op_type}}, "device_type=?",
                                                   {kServiceDeviceType});
      !r) {
    log::Infof(t.update_log, r.error());
    return http::Fail(t.status_failed);
  }
  if (auto st = db::SetTaskFinish(db, *task); !st) log::Infof(t.finish_log, st.error());
  return http::Success(t.success);
}

}  // namespace addon_detail
}  // namespace keelbox::api::v1
