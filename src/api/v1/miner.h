#pragma once

// The mining-pool routes of the "/v1/miner" group: lend a share of the disk to a pool or stake
// space, list the shares, ask whether a share is active, check the stake conditions, and give
// a share back.
//
//   api::v1::Miner miner(MiningDepsOf(app));
//   miner.RegisterRoutes(app.http->Routes());  // miner must outlive the server

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "mining/mining_deps.h"

namespace keelbox::api::v1 {

class Miner {
 public:
  // The references in `deps` must outlive this object.
  explicit Miner(const mining::MiningDeps& deps) : deps_(deps) {}

  http::Response RegisterMiner(http::Request& req);  // POST /v1/miner/register
  http::Response GetMiner(http::Request& req);       // GET /v1/miner/get_miner
  http::Response CheckJoinMp(http::Request& req);    // GET /v1/miner/check_join_mp
  http::Response StakeCheck(http::Request& req);     // GET /v1/miner/stake_check
  http::Response DeleteMiner(http::Request& req);    // DELETE /v1/miner/delete

  // Adds the routes above; check_join_mp is open, the others need the device token. This
  // object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  mining::MiningDeps deps_;
};

}  // namespace keelbox::api::v1
