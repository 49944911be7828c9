#pragma once

// The space report route of the "/v1/space" group: how the data disk is divided, in bytes.
//
//   api::v1::Space space(MiningDepsOf(app));
//   space.RegisterRoutes(app.http->Routes());  // space must outlive the server

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "mining/space_report.h"

namespace keelbox::api::v1 {

class Space {
 public:
  // The references in `deps` must outlive this object.
  explicit Space(const mining::MiningDeps& deps) : report_(deps) {}

  // Never fails; one caller at a time (see SpaceReport).
  http::Response SpaceInfo(http::Request& req);  // GET /v1/space/info

  // Adds the route behind the device-token check. This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  mining::SpaceReport report_;
};

}  // namespace keelbox::api::v1
