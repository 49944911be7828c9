// CBS: its deployment request.

#include "api/v1/addon_services.h"
#include "db/task_rows.h"

namespace keelbox::api::v1 {

void Cbs::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v1/service");
  // The lambda holds a plain `this`, so the object must live as long as the router may call it.
  g.Add(http::Method::kPost, "/deploy_cbs", http::Auth::kDevice, http::Runs::kDatabase,
        [this](http::Request& r) { return CbsDeploy(r); });
}

http::Response Cbs::CbsDeploy(http::Request&) {
  // The numbers in order index busy, which runs cbs, ipfs, cyfs. With {0, 1, 2} a device whose cbs
  // and ipfs states are both busy gets the cbs text.
  static constexpr addon_detail::DeployTexts kTexts{
      .start_log = "Start to deploy cbs service",
      .column = "cbs_state",
      .busy = {"The cbs service is being deployed or upgraded",
               "The ipfs service is being deployed or upgraded",
               "The cyfs service is being deployed or upgraded"},
      .order = {0, 1, 2},
      .update_log = "Update ServiceEntity failed:%s",
      .status_failed = "Failed to change cbs deploy status",
      .task_obj = db::kTaskObjCbs,
      .task_failed = "cbs task creation failed",
      .success = "cbs is deploying",
  };
  return addon_detail::Deploy(deps_.db, kTexts);
}

}  // namespace keelbox::api::v1
