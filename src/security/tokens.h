#pragma once

// Bearer tokens of the HTTP API: compact JSON Web Tokens signed with HMAC-SHA256. Two kinds are
// issued here (local user tokens; access-password tokens and their refresh tokens, both with the
// local-token key); two are only verified (cloud user tokens with the user-token key, device
// tokens with the owner key of the "mybucket" row).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "security/token_cache.h"

namespace keelbox::security {

// Local user token.
struct MyClaims {
  int64_t user_id = 0;
  std::string username;

  void FormatV(std::string& out, bool with_names) const;
};

// Access-password token and its refresh token.
struct MyClaimsUser {
  int64_t user_id = 0;
  std::string access_pass;

  void FormatV(std::string& out, bool with_names) const;
};

// Either kind issued here, read with every claim the local checks look at: "username" is set on
// local user tokens, "access_pass" on access and refresh tokens.
struct LocalClaims {
  int64_t user_id = 0;
  std::string username;
  std::optional<std::string> access_pass;  // nullopt when the token has no such claim
};

// Cloud user token.
struct UserClaims {
  int64_t user_id = 0;
  std::string email, vrel_account, token_hash, uuid;

  void FormatV(std::string& out, bool with_names) const;
};

// Device token.
struct MyClaimsDeviceId {
  std::string device_id;

  void FormatV(std::string& out, bool with_names) const;
};

// The registered claims read from a token; times in whole Unix seconds.
struct RegisteredClaims {
  std::optional<int64_t> exp, iat, nbf;
  std::string iss, sub;

  void FormatV(std::string& out, bool with_names) const;
};

// The outcome of verifying one token. A caller accepts the token only when Accepted().
template <class C>
struct TokenCheck {
  C claims;  // filled from the payload as far as it decoded (even on error)
  RegisteredClaims registered;
  bool valid = false;
  std::optional<Error> error;

  bool Accepted() const { return valid && !error; }
};

class Tokens {
 public:
  // Lifetimes of the tokens issued here.
  static constexpr int64_t kUserTokenSeconds = 7 * 24 * 3600;
  static constexpr int64_t kAccessTokenSeconds = 30 * 60;
  static constexpr int64_t kRefreshTokenSeconds = 7 * 24 * 3600;

  // The keys are used as their bytes. `clock` must outlive this object.
  Tokens(std::string local_token_key, std::string user_token_key, const core::Clock& clock);

  // Local user token, valid for 7 days.
  Result<std::string> GenerateToken(int64_t user_id, std::string_view username) const;
  // Access-password token, valid for 30 minutes.
  Result<std::string> GenerateAccessPassToken(int64_t user_id, std::string_view access_pass) const;
  // Its refresh token, valid for 7 days; the claims are those of the access token.
  Result<std::string> GenerateAccessPassRefreshToken(int64_t user_id,
                                                     std::string_view access_pass) const;

  // Local user token (local-token key).
  TokenCheck<MyClaims> ParseToken(std::string_view token) const;
  // Access or refresh token (local-token key); a local user token passes too, without
  // "access_pass".
  TokenCheck<MyClaimsUser> ParseAccessToken(std::string_view token) const;
  // A token issued here of either kind (local-token key), with the claims of both.
  TokenCheck<LocalClaims> ParseLocalToken(std::string_view token) const;
  // Cloud user token (user-token key).
  TokenCheck<UserClaims> ParseUserToken(std::string_view token) const;
  // Device token, verified with the owner key; an empty key refuses every token.
  TokenCheck<MyClaimsDeviceId> ParseDeviceToken(std::string_view token,
                                                std::string_view owner_key) const;

  // The current time of the checks, Unix seconds.
  int64_t UnixNow() const;

  // The local tokens the checks have accepted, shared by every holder of this object: the
  // account writes invalidate it (TokenCache).
  TokenCache& accepted() const { return *accepted_; }

 private:
  std::string local_token_key_;
  std::string user_token_key_;
  const core::Clock& clock_;
  std::unique_ptr<TokenCache> accepted_ = std::make_unique<TokenCache>();
};

}  // namespace keelbox::security
