/*
 * Registers a wallet for the device in a fixed order: bind the body, check that the caller may do
 * so, verify the signature, store the wallet, then run the cloud synchronisation. The route has no
 * check at the router, so RegisterWallet calls MayRegister itself, for a first registration as
 * well as for a replacement. A failure at any step before the synchronisation ends the request,
 * and nothing is stored unless the signature verified.
 */
#include "api/v2/wallet.h"

#include "api/v2/bound_owner.h"
#include "core/log.h"
#include "http/auth.h"
#include "http/bind.h"
#include "http/json.h"
#include "wallet/eth.h"
#include "wallet/wallet_account.h"

namespace keelbox::api::v2 {

namespace {

constexpr std::string_view kMsgNeedsToken =
    "Registering a wallet needs the device token or the owner's token";

struct RegisterWalletRequestItem {
  std::string version;
  std::string wallet_addr;
  std::string wallet_type;
  std::string pub_key;
  std::string message;
};

const http::Binding<RegisterWalletRequestItem>& RegisterWalletBinding() {
  using R = RegisterWalletRequestItem;
  static const auto binding = http::Binding<R>("RegisterWalletRequestItem")
                                  .Field("version", &R::version)
                                  .Field("wallet_addr", &R::wallet_addr)
                                  .Field("wallet_type", &R::wallet_type)
                                  .Field("pub_key", &R::pub_key)
                                  .Field("message", &R::message);
  return binding;
}

}  // namespace

void Wallet::RegisterRoutes(http::Router& router) {
  router.Group("/v2/wallet")
      .Add(http::Method::kPost, "/register", http::Auth::kNone, http::Runs::kMayBlock,
           [this](http::Request& r) { return RegisterWallet(r); });  // runs the cloud sync
}

bool Wallet::MayRegister(http::Request& req) const {
  // Device and Cloud return a refusal, so an empty result means that the check passed.
  if (!deps_.auth.Device(req)) return true;  // device token (or test mode, or inner caller)
  if (deps_.auth.Cloud(req)) return false;
  // Reached only after the cloud check has passed, and req.Uuid() is compared with the owner from
  // here. A failed query and an unbound device both give false, so the device token is the only
  // way in then.
  auto owner = BoundUserUuid(deps_.db);
  return owner && owner->has_value() && **owner == req.Uuid();
}

http::Response Wallet::RegisterWallet(http::Request& req) {
  RegisterWalletRequestItem item;
  const auto bound = http::BindJson(req, RegisterWalletBinding(), item);
  log::Info("Start to register wallet,data is ",
            nlohmann::ordered_json{{"version", item.version},
                                   {"wallet_addr", item.wallet_addr},
                                   {"wallet_type", item.wallet_type},
                                   {"pub_key", item.pub_key},
                                   {"message", item.message}}
                .dump());
  if (!bound) {
    log::Error("Failed to register wallet", bound.error().message);
    return http::Fail("The parameter is incorrect");
  }
  if (!MayRegister(req)) return http::Fail(kMsgNeedsToken);
  // The device id goes into the verification as nonce, so a signature made over another device's
  // id does not match here.
  const std::string nonce = wallet::GetCrestEntityDeviceID(deps_.db).value_or("");
  const bool valid = wallet::VerifySig(item.wallet_addr, item.message, nonce, item.wallet_type,
                                       /*plain=*/false);
  log::Infof("verify result is %s", valid ? "true" : "false");
  if (!valid) return http::Fail("Signature verification error");

  if (auto st =
          wallet::HandleWalletRegister(deps_.db, item.wallet_addr, item.wallet_type, item.pub_key);
      !st) {
    log::Error("Failed to handle miner register: ", st.error().message);
    return http::Fail("Failed to register miner");
  }
  // Runs only once the wallet is stored, and within the request, so the answer waits for the call
  // to return. An empty std::function would throw when called, hence the test.
  if (deps_.sync_tessel) deps_.sync_tessel();
  return http::Success("Wallet registered successfully");
}

}  // namespace keelbox::api::v2
