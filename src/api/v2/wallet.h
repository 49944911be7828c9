#pragma once

// The wallet registration route of the "/v2/wallet" group: the owner registers a wallet by
// signing the welcome text (with the device id as nonce). Anyone holding a valid signature may
// make the first registration; replacing an existing one also needs the device token or the
// bound owner's cloud token.
//
//   api::v2::Wallet wallet({*app.db, *app.zconfig, app.http->Authentication(), sync});
//   wallet.RegisterRoutes(app.http->Routes());  // wallet must outlive the server

#include <functional>

#include "db/db.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::http {
class Authenticator;
}

namespace keelbox::api::v2 {

struct WalletRouteDeps {
  db::Db& db;
  const http::Authenticator& auth;  // the device-token and cloud user-token checks
  // The cloud synchronisation in its normal mode, after a registration.
  std::function<void()> sync_tessel;
};

class Wallet {
 public:
  explicit Wallet(WalletRouteDeps deps) : deps_(std::move(deps)) {}

  http::Response RegisterWallet(http::Request& req);  // POST /v2/wallet/register

  // Adds the route above (no token check of its own). This object must outlive the router.
  void RegisterRoutes(http::Router& router);

 private:
  // Whether the request carries the device token (or comes from a trusted internal caller) or
  // the bound owner's cloud token. The device id that a signature covers can be read without a
  // token, so a signature alone proves nothing about who may name the device's wallet.
  bool MayRegister(http::Request& req) const;

  WalletRouteDeps deps_;
};

}  // namespace keelbox::api::v2
