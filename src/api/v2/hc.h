#pragma once

// The head-controller routes of the "/v2/hc" group, both behind the cloud user-token check:
// the stored registration record, and a registration made by the companion app. On a bound
// device only the bound owner's token (its "uuid" equal to the bound account's user uuid) may
// read or change the record.
//
//   api::v2::Hc hc(*app.db, *app.zconfig);
//   hc.RegisterRoutes(app.http->Routes());  // hc must outlive the server

#include "db/db.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::api::v2 {

class Hc {
 public:
  // Both references must outlive this object.
  Hc(db::Db& db, const proto::ZConfig& zconfig) : db_(db), zconfig_(zconfig) {}

  http::Response GetHcInfo(http::Request& req);       // GET /v2/hc/info
  http::Response RegisterHcInfo(http::Request& req);  // POST /v2/hc/register

  // Adds the routes above. This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  // The refusal for a caller who is not the bound owner; nullopt lets the request through.
  std::optional<http::Response> RequireBoundOwner(const http::Request& req) const;

  db::Db& db_;
  const proto::ZConfig& zconfig_;
};

}  // namespace keelbox::api::v2
