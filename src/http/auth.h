#pragma once

// The four authentication checks of the route table (Auth in router.h). Each either lets the
// request through (after setting its context values) or answers it with the envelope.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::proto {
class ZConfig;
}
namespace keelbox::db {
class Db;
}
namespace keelbox::security {
class Tokens;
}

namespace keelbox::http {

inline constexpr std::string_view kMsgTokenMustExist = "token must exist";
inline constexpr std::string_view kMsgTokenParsingError = "token parsing error";
inline constexpr std::string_view kMsgTokenIllegal = "The current token is illegal";

// The addresses and networks whose callers may use "inner: true" (KEELBOX_TRUSTED_INTERNAL).
class TrustedNetworks {
 public:
  // Entries are addresses ("127.0.0.1", "::1") or networks ("127.0.0.0/8", "fd00::/8"); an
  // entry that is neither is an error naming it.
  static Result<TrustedNetworks> Parse(const std::vector<std::string>& entries);

  // Whether a peer address (text, as Request::peer_address gives it) is inside one of them.
  // IPv4 addresses mapped into IPv6 ("::ffff:127.0.0.1") count as IPv4.
  bool Contains(std::string_view address) const;

 private:
  struct Net {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// The token of an "Authorization" header: its second word (words separated by runs of white
// space). Empty when there is no such word.
std::string_view TokenOfHeader(std::string_view authorization);
// The token of a request's "Authorization" header; empty when there is none.
std::string_view TokenOf(const Request& req);

// The checks of the tokens issued here (local user tokens, access tokens and their refresh
// tokens, all signed with the local-token key) against the account they name. The route checks
// (AuthMiddleWare, AuthAccessMiddleWare) and the account handlers that read a token themselves
// use the same rules:
//  - the token verifies (signature and times);
//  - its account ("user_id") exists, not deleted;
//  - a token with an "access_pass" claim (an access or refresh token) stands only while that
//    claim equals the account's stored access-password digest and the account is not disabled
//    (a named account with status 0; the row that only holds the access password has no
//    status); the access check treats a missing claim as the empty one;
//  - a local user token (no "access_pass") stands only while its account may log in (status
//    other than 0 and not empty).
// Accepted tokens are remembered in Tokens::accepted(): a repeated token costs one lookup, and
// every account write invalidates them at once, so that a changed account's tokens are judged
// afresh on their very next use.
class LocalTokenCheck {
 public:
  enum class Refusal : uint8_t {
    kParsing,  // the token does not verify
    kIllegal,  // it verifies, but its account no longer qualifies
  };
  struct Accepted {
    int64_t user_id = 0;
    std::string username;     // the "username" claim, empty in access tokens
    std::string access_pass;  // the "access_pass" claim, empty in local user tokens
  };

  // Both references must outlive this object.
  LocalTokenCheck(db::Db& db, const security::Tokens& tokens) : db_(db), tokens_(tokens) {}

  // AuthMiddleWare's rules: a local user token, or an access token (they share the key).
  std::expected<Accepted, Refusal> User(std::string_view token) const;
  // AuthAccessMiddleWare's and the refresh route's rules: the token's access-password claim
  // must match.
  std::expected<Accepted, Refusal> Access(std::string_view token) const;

 private:
  std::expected<Accepted, Refusal> Check(bool access, std::string_view token) const;

  db::Db& db_;
  const security::Tokens& tokens_;
};

class Authenticator {
 public:
  // All four references must outlive this object.
  Authenticator(const proto::ZConfig& zconfig, db::Db& db, const security::Tokens& tokens,
                TrustedNetworks trusted);

  // Runs the check of `auth`: nullopt lets the request through, otherwise the answer.
  std::optional<Response> Check(Auth auth, Request& req) const;

  std::optional<Response> User(Request& req) const;    // AuthMiddleWare
  std::optional<Response> Access(Request& req) const;  // AuthAccessMiddleWare
  std::optional<Response> Cloud(Request& req) const;   // AuthUserMiddleWare
  std::optional<Response> Device(Request& req) const;  // AuthDeviceIdMiddleWare

 private:
  bool TestMode() const;

  const proto::ZConfig& zconfig_;
  db::Db& db_;
  const security::Tokens& tokens_;
  LocalTokenCheck local_;
  TrustedNetworks trusted_;
};

}  // namespace keelbox::http
