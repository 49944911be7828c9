#pragma once

// The storage-stack requests of the companion app, route group "/v1/service", behind the
// device-token check: activate, upgrade, roll back and reset the whole stack. Each handler
// checks the service rows, switches them to a transitional state and writes a task row; the
// deployment and reset jobs do the work on their next tick.
//
//   api::v1::Common common({*app.db, app.platform.paths});
//   common.RegisterRoutes(server.Routes());  // common must outlive the server

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::core {
class Paths;
struct Platform;
}
namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::outbound {
class StorageDaemon;
}
namespace keelbox::db {
class Db;
}

namespace keelbox::api::v1 {

// Request records.
struct ActivateSevItem {
  bool default_package = false;
  bool use_cn_mirror = false;
  std::string deploy_type;  // "thin": without IPFS

  void FormatV(std::string& out, bool with_names) const;
};

struct UpgradeItem {  // upgrade and roll back
  std::string version;

  void FormatV(std::string& out, bool with_names) const;
};

struct ResetServiceItem {
  bool force = false;        // reset even while shares are lent to a mining pool
  bool retain_data = false;  // keep the stored data

  void FormatV(std::string& out, bool with_names) const;
};

// What the handlers use; every reference must outlive the Common.
struct CommonDeps {
  db::Db& db;
  const core::Paths& paths;  // the version file written by a roll back
  // The app requests: commands, the device configuration and the storage daemon (bucket of a
  // domain name). Without them those requests answer "Parameter error ".
  const core::Platform* platform = nullptr;
  const proto::ZConfig* zconfig = nullptr;
  outbound::StorageDaemon* storage_daemon = nullptr;
};

class Common {
 public:
  explicit Common(CommonDeps deps) : deps_(deps) {}

  http::Response ActivateSev(http::Request& req);  // POST /v1/service/activate_sev
  // A requested version must follow the version rule (storage/version_rule.h).
  http::Response UpgradeSev(http::Request& req);  // POST /v1/service/upgrade_sev
  // The target version (requested, else the newest installer version on record) must follow
  // the version rule; it is written into "/opt/.version", which the deployment installs.
  http::Response RollbackSev(http::Request& req);  // POST /v1/service/rollback_sev
  // retain_data is stored as requested, false included.
  http::Response ResetSev(http::Request& req);  // POST /v1/service/reset_vood

  // The optional apps and the device-level requests beside them (common_apps.cc).
  http::Response ActivateApp(http::Request& req);  // POST activate_app
  // The drawn password of an app goes only to a device-token caller.
  http::Response GetAppState(http::Request& req);     // GET get_app
  http::Response UninstallApp(http::Request& req);    // POST uninstall_app
  http::Response AppOpService(http::Request& req);    // POST op_app
  http::Response NameSet(http::Request& req);         // POST name_set
  http::Response UpdateNet(http::Request& req);       // POST update_net
  http::Response GetSambaClient(http::Request& req);  // GET samba_client

  // Adds the routes above with the device-token check. This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  void RegisterAppRoutes(http::Router& router);

  CommonDeps deps_;
};

}  // namespace keelbox::api::v1
