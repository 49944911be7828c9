#pragma once

// The four authentication checks of the route table (Auth in router.h). Each either lets the
// request through (after setting its context values) or answers it with the envelope.

#include <array>
#include <cstdint>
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
  TrustedNetworks trusted_;
};

}  // namespace keelbox::http
