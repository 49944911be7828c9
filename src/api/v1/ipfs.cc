// IPFS: its deployment request, start and stop.

#include "api/v1/addon_services.h"
#include "db/task_rows.h"

namespace keelbox::api::v1 {

// The deployment handler passes on nothing but the database, hence kDatabase; start and stop goes
// through systemctl and may block.
void Ipfs::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v1/service");
  g.Add(http::Method::kPost, "/deploy_ipfs", http::Auth::kDevice, http::Runs::kDatabase,
        [this](http::Request& r) { return IpfsDeploy(r); });
  g.Add(http::Method::kPost, "/op_ipfs", http::Auth::kDevice, http::Runs::kMayBlock,  // systemctl
        [this](http::Request& r) { return IpfsOpService(r); });
}

// addon_detail::Deploy gets everything specific to ipfs from this table. The entries of `order`
// are positions in `busy`: {1, 0, 2} gives the ipfs text, then cbs, then cyfs, the same sequence
// in which CyfsDeploy tests the states.
http::Response Ipfs::IpfsDeploy(http::Request&) {
  static constexpr addon_detail::DeployTexts kTexts{
      .start_log = "Start to deploy ipfs service",
      .column = "ipfs_state",
      .busy = {"The cbs service is being deployed or upgraded or reset",
               "The ipfs service is being deployed or upgraded or reset",
               "The cyfs service is being deployed or upgraded"},
      .order = {1, 0, 2},
      .update_log = "Update ipfs ServiceEntity failed:%s",
      .status_failed = "Failed to change ipfs deploy status",
      .task_obj = db::kTaskObjIpfs,
      .task_failed = "ipfs task creation failed",
      .success = "ipfs is deploying",
  };
  return addon_detail::Deploy(deps_.db, kTexts);
}

// Shares addon_detail::OpService with cyfs. The start and bind log texts are left empty here,
// where cyfs supplies its own, and the column is ipfs_service_state, separate from the ipfs_state
// used for deployment.
http::Response Ipfs::IpfsOpService(http::Request& req) {
  static constexpr addon_detail::OpTexts kTexts{
      .service = "ipfs",
      .start_log = {},
      .bind_log = {},
      .column = "ipfs_service_state",
      .task_failed = "ipfs oper task creation failed",
      .update_log = "Update ipfs ServiceEntity failed:%s",
      .status_failed = "Failed to change ipfs deploy status",
      .finish_log = "Update ipfs oper TaskProcess failed:%s",
      .success = "ipfs is starting or stopping",
  };
  return addon_detail::OpService(deps_, req, kTexts);
}

}  // namespace keelbox::api::v1
