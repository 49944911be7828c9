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

class IMiner {
 public:
  virtual ~IMiner() = default;

  virtual http::Response RegisterMiner(http::Request& req) = 0;  // POST /v1/miner/register
  virtual http::Response GetMiner(http::Request& req) = 0;       // GET /v1/miner/get_miner
  virtual http::Response CheckJoinMp(http::Request& req) = 0;    // GET /v1/miner/check_join_mp
  virtual http::Response StakeCheck(http::Request& req) = 0;     // GET /v1/miner/stake_check
  virtual http::Response DeleteMiner(http::Request& req) = 0;    // DELETE /v1/miner/delete

  // Adds the routes above; check_join_mp is open, the others need the device token. This
  // object must outlive the router.
  void RegisterRoutes(http::Router& router);
};

class Miner final : public IMiner {
 public:
  // The references in `deps` must outlive this object.
  explicit Miner(const mining::MiningDeps& deps) : deps_(deps) {}

  http::Response RegisterMiner(http::Request& req) override;
  http::Response GetMiner(http::Request& req) override;
  http::Response CheckJoinMp(http::Request& req) override;
  http::Response StakeCheck(http::Request& req) override;
  http::Response DeleteMiner(http::Request& req) override;

 private:
  mining::MiningDeps deps_;
};

}  // namespace keelbox::api::v1
