// CYFS: its deployment request (carried out by the CYFS deployment job), start and stop, and
// the check of the OOD.

#include "addons/ood_client.h"
#include "api/v1/addon_services.h"
#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "http/bind.h"
#include "http/json.h"

namespace keelbox::api::v1 {
namespace {

const http::Binding<addons::BindItem>& BindItemBinding() {
  static const auto binding = http::Binding<addons::BindItem>("BindItem")
                                  .Field("owner", &addons::BindItem::owner)
                                  .Field("desc", &addons::BindItem::desc)
                                  .Field("sec", &addons::BindItem::sec)
                                  .Field("index", &addons::BindItem::index);
  return binding;
}

}  // namespace

// deploy_cyfs only writes rows for a later job and is marked as database work, while the other two
// wait for systemctl or for the OOD and are marked as blocking.
void Cyfs::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v1/service");
  g.Add(http::Method::kPost, "/deploy_cyfs", http::Auth::kDevice, http::Runs::kDatabase,
        [this](http::Request& r) { return CyfsDeploy(r); });
  g.Add(http::Method::kPost, "/op_cyfs", http::Auth::kDevice, http::Runs::kMayBlock,  // systemctl
        [this](http::Request& r) { return CyfsOpService(r); });
  g.Add(http::Method::kGet, "/check_cyfs", http::Auth::kDevice, http::Runs::kMayBlock,  // OOD call
        [this](http::Request& r) { return CyfsCheck(r); });
}

// Works in a fixed order: bind the body, refuse if a service is busy, mark cyfs_state, create the
// task, then store the binding data under the id of that task. Each failure ends the request at
// its step; the steps before it are not undone here.
http::Response Cyfs::CyfsDeploy(http::Request& req) {
  db::Db& db = deps_.db;
  addons::BindItem item;
  // The result is tested only after the log line below, so a refused request is logged too, with
  // whatever was filled in.
  const auto bound = http::BindJson(req, BindItemBinding(), item);
  // The binding secret stays out of the log.
  log::Info("Start to deploy cyfs,data is ",
            core::Sprintf("{Owner:%s Desc:%s Index:%d}", item.owner, item.desc, item.index));
  if (!bound) {
    log::Error("Failed to deploy cyfs", bound.error());
    return http::Fail("The parameter is incorrect");
  }
  // A failed read and an empty table are kept apart: the first refuses the request, the second
  // leads to a new row further down.
  auto rows = db.Find<db::ServiceEntity>();
  if (!rows) {
    log::Infof("Update cyfs failed:%s", rows.error());
    return http::Fail("Failed to change cyfs status");
  }
  for (const auto& row : *rows) {
    // The order of the three tests decides which text the caller sees: with ipfs_state and
    // cbs_state both transitional, the answer names ipfs.
    if (db::IsTransitional(row.ipfs_state)) {
      return http::Fail("The ipfs service is being deployed or upgraded");
    }
    if (db::IsTransitional(row.cbs_state)) {
      return http::Fail("The cbs service is being deployed or upgraded");
    }
    if (db::IsTransitional(row.cyfs_state)) {
      return http::Fail("The cyfs service is being deployed or upgraded");
    }
    if (auto r =
            db.UpdateColumns<db::ServiceEntity>({{"cyfs_state", "initializing"}}, "id=?", {row.id});
        !r) {
      log::Infof("Update cyfs failed:%s", r.error());
      return http::Fail("Failed to change cyfs status");
    }
  }
  // With no row the loop above did nothing, so neither the busy tests nor the update took place.
  // The new row starts with cyfs_state already "initializing", which leaves the table as the
  // update would have.
  if (rows->empty()) {
    db::ServiceEntity fresh;
    fresh.device_type = "tessel_crest";
    fresh.cyfs_state = "initializing";
    if (auto id = db.Create(fresh); !id) {
      log::Infof("Update cyfs failed:%s", id.error());
      return http::Fail("Failed to change cyfs status");
    }
  }
  // The task must come before the binding row, because its id is the last value stored in that
  // row.
  auto task = db::CreateTask(db, db::kTaskObjCyfs, db::kTaskTypeDeploy);
  if (!task) {
    log::Error("cyfs task creation failed", task.error());
    return http::Fail("cyfs task creation failed");
  }
  // The values are matched by position, so a change to the member order of BindEntity has to be
  // followed here.
  db::BindEntity bind{item.owner, item.desc, item.sec, item.index, *task};
  if (auto r = db.Create(bind); !r) {
    log::Error("cyfs bind data creation failed", r.error());
    return http::Fail("cyfs bind data creation failed");
  }
  return http::Success("cyfs is deploying");
}

// Supplies only the texts and the state column; addon_detail::OpService does the work, as it does
// for ipfs. The column is cyfs_service_state, not the cyfs_state that a deployment changes.
http::Response Cyfs::CyfsOpService(http::Request& req) {
  static constexpr addon_detail::OpTexts kTexts{
      .service = "cyfs",
      .start_log = "Start to oper cyfs,data is ",
      .bind_log = "Failed to oper cyfs",
      .column = "cyfs_service_state",
      .task_failed = "cyfs oper task creation failed",
      .update_log = "Update cyfs ServiceEntity failed:%s",
      .status_failed = "Failed to change cyfs deploy status",
      .finish_log = "Update cyfs oper TaskProcess failed:%s",
      .success = "cyfs is starting or stopping",
  };
  return addon_detail::OpService(deps_, req, kTexts);
}

// Two calls have to succeed in turn: the token first, then the check made with it. If either
// fails, the answer is still a success and "data" stays JSON null, so a caller must test for null.
http::Response Cyfs::CyfsCheck(http::Request&) {
  nlohmann::ordered_json data = nullptr;
  if (auto token = ood_.GetCyfsToken()) {
    if (auto info = ood_.CheckCyfs("", *token)) {
      log::Info("CyfsCheckInfo is : ", addons::CyfsCheckInfoJson(*info, false));
      // The log and the answer are made from the same result but with a different second argument,
      // so their texts are not interchangeable. The parse turns the text into a JSON value, so
      // that it is nested in the answer rather than sent as a quoted string; it throws on
      // malformed text.
      data = nlohmann::ordered_json::parse(addons::CyfsCheckInfoJson(*info, true));
    }
  }
  return http::Success(nlohmann::ordered_json{{"data", std::move(data)}});
}

}  // namespace keelbox::api::v1
