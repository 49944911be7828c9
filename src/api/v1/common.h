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

  // Adds the routes above with the device-token check. This object must outlive the router.
  void RegisterRoutes(http::Router& router);
};

// What the handlers use; every reference must outlive the Common.
struct CommonDeps {
  db::Db& db;
  const core::Paths& paths;  // the version file written by a roll back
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

 private:
  CommonDeps deps_;
};

}  // namespace keelbox::api::v1
