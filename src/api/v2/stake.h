#pragma once

// The version-2.0 pool summary routes of the "/v2/miner" group: the companion service records
// the device's pool registration (size, expiry, update flag), and the app reads it back with the
// device's identity.
//
// The summary row counts as an active share, so only a trusted internal caller ("inner: true"
// from a trusted address) or a holder of the device token may write it.
//
//   api::v2::Stake stake(app.db);
//   stake.RegisterRoutes(app.http->Routes());  // stake must outlive the server

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::api::v2 {

class Stake {
 public:
  explicit Stake(db::Db& db) : db_(db) {}

  http::Response GetMinerStake(http::Request& req);       // GET /v2/miner/info
  http::Response RegisterMinerStake(http::Request& req);  // POST /v2/miner/register

  // This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  db::Db& db_;
};

}  // namespace keelbox::api::v2
