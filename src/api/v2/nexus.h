#pragma once

// The friend list of the "/v2/nexus" group (no token check): this device as "owner" rows, then
// the friend devices the head controller last sent.
//
//   api::v2::Nexus nexus(*app.db);
//   nexus.RegisterRoutes(app.http->Routes());  // nexus must outlive the server

#include "db/db.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::api::v2 {

class Nexus {
 public:
  explicit Nexus(db::Db& db) : db_(db) {}

  http::Response GetFriend(http::Request& req);  // GET /v2/nexus/friend

  // Adds the route above. This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  db::Db& db_;
};

// A time as RFC 3339 in the local zone with the fraction of a second (trailing zeros trimmed)
// and the zone offset: "2024-03-05T07:08:09.25+08:00", "Z" for UTC.
std::string Rfc3339Local(db::TimePoint t);

}  // namespace keelbox::api::v2
