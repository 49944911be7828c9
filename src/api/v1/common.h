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

class IServCommon {
 public:
  virtual ~IServCommon() = default;

  virtual http::Response ActivateSev(http::Request& req) = 0;  // POST /v1/service/activate_sev
  virtual http::Response UpgradeSev(http::Request& req) = 0;   // POST /v1/service/upgrade_sev
  virtual http::Response RollbackSev(http::Request& req) = 0;  // POST /v1/service/rollback_sev
  virtual http::Response ResetSev(http::Request& req) = 0;     // POST /v1/service/reset_vood
  // The optional apps and the device-level requests beside them (common_apps.cc).
  virtual http::Response ActivateApp(http::Request& req) = 0;     // POST activate_app
  virtual http::Response GetAppState(http::Request& req) = 0;     // GET get_app
  virtual http::Response UninstallApp(http::Request& req) = 0;    // POST uninstall_app
  virtual http::Response AppOpService(http::Request& req) = 0;    // POST op_app
  virtual http::Response NameSet(http::Request& req) = 0;         // POST name_set
  virtual http::Response UpdateNet(http::Request& req) = 0;       // POST update_net
  virtual http::Response GetSambaClient(http::Request& req) = 0;  // GET samba_client

  // Adds the routes above with the device-token check. This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  void RegisterAppRoutes(http::Router& router);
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

class Common final : public IServCommon {
 public:
  explicit Common(CommonDeps deps) : deps_(deps) {}

  http::Response ActivateSev(http::Request& req) override;
  // A requested version must follow the version rule (storage/version_rule.h).
  http::Response UpgradeSev(http::Request& req) override;
  // The target version (requested, else the newest installer version on record) must follow
  // the version rule; it is written into "/opt/.version", which the deployment installs.
  http::Response RollbackSev(http::Request& req) override;
  // retain_data is stored as requested, false included.
  http::Response ResetSev(http::Request& req) override;

  http::Response ActivateApp(http::Request& req) override;
  // The drawn password of an app goes only to a device-token caller.
  http::Response GetAppState(http::Request& req) override;
  http::Response UninstallApp(http::Request& req) override;
  http::Response AppOpService(http::Request& req) override;
  http::Response NameSet(http::Request& req) override;
  http::Response UpdateNet(http::Request& req) override;
  http::Response GetSambaClient(http::Request& req) override;

 private:
  CommonDeps deps_;
};

}  // namespace keelbox::api::v1
