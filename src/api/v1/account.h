#pragma once

// Local accounts of the device, route group "/v1/account": registration and login by name and
// password (local user token, 7 days), the access password shared by the device's accounts
// (access token, 30 minutes, and its refresh token, 7 days), and account management.
//
//   api::v1::Account account({*app.db, *app.tokens, app.server, app.clock});
//   account.RegisterRoutes(server.Routes());
//
// Accounts of this device carry device_type "tessel_crest"; at most two of them can be
// registered. The password salt is read from the server configuration at each call.
//
// Ownership: the first named account and the first access password can be set up by anyone on
// the network (there is nobody to ask yet); once a named account exists, registering another one
// needs the token of an existing account (or an access token), and setting the first access
// password needs a local user token. Login, registration and access-password login allow ten
// failed attempts a minute per source address (AttemptLimiter). Every write to an account
// invalidates the accepted tokens, so that a deleted or disabled account or a changed access
// password is refused on the next request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1/bind_deps.h"
#include "http/auth.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "security/attempt_limit.h"

namespace keelbox::core {
class Clock;
struct ServerConfig;
}  // namespace keelbox::core
namespace keelbox::db {
class Db;
}
namespace keelbox::security {
class Tokens;
}

namespace keelbox::api::v1 {

// The device type of local accounts (and of the device rows renamed at registration).
inline constexpr std::string_view kAccountDeviceType = "tessel_crest";

// Request records.
struct CreateAccountDto {
  std::string username;          // required, 3 to 10 characters
  std::string password;          // required, 6 to 16
  std::string confirm_password;  // "confirmPassword", required, 6 to 16
  std::string email;
  std::string vrel_account;
  std::string tessel_crest_name;
  bool is_sync = false;

  // The record without its password fields, for the log.
  void FormatV(std::string& out, bool with_names) const;
};

struct AccountDto {
  std::string username;  // required, 3 to 10
  std::string password;  // required, 6 to 16
};

struct ModifyAccountPassword {
  std::string password;          // required, 6 to 16
  std::string confirm_password;  // "confirmPassword", required, 6 to 16
  std::string old_password;
};

struct AccessPassItem {
  std::string access_password;          // required, 6 to 16
  std::string confirm_access_password;  // required, 6 to 16

  // The record without its password fields (nothing is left), for the log.
  void FormatV(std::string& out, bool with_names) const;
};

struct AccessPassLoginItem {
  std::string access_password;
};

struct ModifyAccessPassword {
  std::string access_password;          // required, 6 to 16, as a first access password
  std::string confirm_access_password;  // required, 6 to 16
  std::string old_access_password;
};

struct SendVerifyEmail {
  std::string email;
};

// The body of the bind route.
struct BindTesselReq {
  std::string email;
  std::string user_uuid;

  void FormatV(std::string& out, bool with_names) const;
};

// What the handlers use; every reference must outlive the Account.
struct AccountDeps {
  db::Db& db;
  const security::Tokens& tokens;
  const core::ServerConfig& server;  // the password salt
  const core::Clock& clock;          // the password attempt limit
};

// The handlers of the account routes.
class Account {
 public:
  // Without `bind` the bind and unbind routes are not registered.
  explicit Account(AccountDeps deps, std::optional<BindDeps> bind = std::nullopt);

  // Adds the routes of "/v1/account" with their token checks.
  void RegisterRoutes(http::Router& router);

  http::Response Register(http::Request& req);
  http::Response Login(http::Request& req);
  http::Response DeleteAccountById(http::Request& req);
  http::Response ModifyPasswordById(http::Request& req);
  http::Response UpdateCurrentAccountPassword(http::Request& req);
  http::Response UpdateStatusById(http::Request& req);
  http::Response GetAccountById(http::Request& req);
  http::Response GetAccountPage(http::Request& req);
  http::Response SendVerificationCodeEmail(http::Request& req);
  http::Response GetAccountInfo(http::Request& req);
  // Sets the access password the first time only: once one is set, changing it needs an
  // access token (UpdateAccessPass). Once a named account exists, a local user token is needed.
  http::Response RegisterAccessPass(http::Request& req);
  http::Response CheckAccessToken(http::Request& req);
  http::Response AccessPassLogin(http::Request& req);
  http::Response UpdateAccessPass(http::Request& req);
  http::Response RefreshToken(http::Request& req);
  // Binds the device to the cloud user of the request's cloud token: registers the order with
  // the device cloud (an IO device first with the platform, undone when the order fails),
  // stores the order number and marks the first account bound. Outside "test" mode a body
  // "user_uuid" must be the token's "uuid"; an empty one takes the token's.
  http::Response BindTessel(http::Request& req);
  // Releases the device once nothing would be lost, withdraws it from the cloud services and
  // from every pool it lent space to, and marks the account unbound. Outside "test" mode a bound
  // device is released only with a cloud token whose "uuid" is the bound user's.
  http::Response UnBindTessel(http::Request& req);

 private:
  const std::string& Salt() const;
  // The common end of both password changes: the two texts must match, then the new digest is
  // stored on account `id`.
  http::Response StorePassword(int64_t id, const ModifyAccountPassword& dto);
  // Whether an account with a user name exists (a read error counts as yes: the closed side).
  bool HasNamedAccount() const;
  // Once the device has a named account: the request must carry the token of an existing account
  // (AuthMiddleWare's rules). `missing` is the answer to a request without a token.
  std::optional<http::Response> RequireAccountToken(const http::Request& req,
                                                    std::string_view missing) const;
  // Counts a password attempt of the request's source; the refusal once it is over the limit.
  std::optional<http::Response> CountAttempt(const http::Request& req);
  // After every write to an account: tokens are judged afresh on their next use.
  void AccountsChanged() const;

  bool TestMode() const;

  AccountDeps deps_;
  std::optional<BindDeps> bind_;
  http::LocalTokenCheck token_check_;
  security::AttemptLimiter attempts_;
  // Keeps concurrent set-ups (registration, first access password) from all passing the checks
  // made before their writes.
  std::mutex setup_mu_;
};

// The ":id" path parameter as a decimal integer; text that is not a number is 0.
int64_t ParseAccountId(std::string_view text);

}  // namespace keelbox::api::v1
