#pragma once

// The requests for the optional services beside the storage stack, route group "/v1/service",
// behind the device-token check: deploy CBS and IPFS (their rows and tasks are written; no job
// of this daemon carries those tasks out), deploy, start and stop CYFS and IPFS, and check the
// CYFS OOD. One handler object per service.
//
//   api::v1::Cyfs cyfs({*app.db, box}, *app.ood);
//   cyfs.RegisterRoutes(server.Routes());  // cyfs must outlive the server

#include <string>

#include "appliance/box_context.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::db {
class Db;
}
namespace keelbox::addons {
class OodClient;
}

namespace keelbox::api::v1 {

// A start or stop request: "start" restarts the service, any other word stops it.
struct OpServiceItem {
  std::string op_type;

  void FormatV(std::string& out, bool with_names) const;
};

// What the handlers use; every reference must outlive the handler object.
struct AddonDeps {
  db::Db& db;
  appliance::BoxContext box;  // the systemctl runs of start and stop
};

class Cbs {
 public:
  explicit Cbs(AddonDeps deps) : deps_(deps) {}
  http::Response CbsDeploy(http::Request& req);  // POST /v1/service/deploy_cbs

  void RegisterRoutes(http::Router& router);

 private:
  AddonDeps deps_;
};

class Ipfs {
 public:
  explicit Ipfs(AddonDeps deps) : deps_(deps) {}
  http::Response IpfsDeploy(http::Request& req);     // POST /v1/service/deploy_ipfs
  http::Response IpfsOpService(http::Request& req);  // POST /v1/service/op_ipfs

  void RegisterRoutes(http::Router& router);

 private:
  AddonDeps deps_;
};

class Cyfs {
 public:
  // `ood` is shared with the CYFS deployment job, so that their checks are merged.
  Cyfs(AddonDeps deps, addons::OodClient& ood) : deps_(deps), ood_(ood) {}
  http::Response CyfsDeploy(http::Request& req);     // POST /v1/service/deploy_cyfs
  http::Response CyfsOpService(http::Request& req);  // POST /v1/service/op_cyfs
  http::Response CyfsCheck(http::Request& req);      // GET /v1/service/check_cyfs

  void RegisterRoutes(http::Router& router);

 private:
  AddonDeps deps_;
  addons::OodClient& ood_;
};

namespace addon_detail {

// The texts of one service's deployment request.
struct DeployTexts {
  std::string_view start_log;      // logged first
  std::string_view column;         // its state column
  std::string_view busy[3];        // refusals for busy cbs, ipfs, cyfs states
  int order[3];                    // the order of the checks (0 cbs, 1 ipfs, 2 cyfs)
  std::string_view update_log;     // "...failed:%s"
  std::string_view status_failed;  // answer of a failed update
  std::string_view task_obj;
  std::string_view task_failed;  // log and answer of a failed task write
  std::string_view success;
};
http::Response Deploy(db::Db& db, const DeployTexts& texts);

// The texts of one service's start or stop request.
struct OpTexts {
  std::string_view service;    // systemd unit and task object
  std::string_view start_log;  // logged with the record; empty: nothing
  std::string_view bind_log;   // logged with a bind error; empty: nothing
  std::string_view column;     // its run-state column
  std::string_view task_failed;
  std::string_view update_log;
  std::string_view status_failed;
  std::string_view finish_log;
  std::string_view success;
};
http::Response OpService(const AddonDeps& deps, http::Request& req, const OpTexts& texts);

}  // namespace addon_detail

}  // namespace keelbox::api::v1
