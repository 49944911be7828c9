/*
 * Decides whether a request may go on, by the kind of authentication its route asks for.
 * Authenticator::Check picks the method; no value means the request passes, and a Response is the
 * refusal to send back. User and access tokens share LocalTokenCheck, which asks a cache of
 * accepted tokens before it verifies the token and reads the account. Cloud tokens are judged by
 * their own claims, while device tokens also need a device record. Once a token is accepted, the
 * identity is put into the request's context for the handlers.
 */
#include "http/auth.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <span>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "db/db.h"
#include "db/states.h"
#include "security/tokens.h"
#include "zconfig.pb.h"

namespace keelbox::http {

namespace {

using db::kOwnerBucket;

// Parses an address into 4 or 16 bytes; false when it is not one. A zone ("%eth0") is dropped.
bool ParseAddress(std::string_view text, bool& v6, std::array<uint8_t, 16>& bytes) {
  // inet_pton does not take a zone, so "fe80::1%eth0" is read as "fe80::1".
  if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
    text = text.substr(0, zone);
  }
  // The strict limit leaves room in buf for the closing zero byte, which inet_pton needs and a
  // string_view does not promise.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  bytes.fill(0);
  if (::inet_pton(AF_INET, buf, bytes.data()) == 1) {
    v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, buf, bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
      std::memmove(bytes.data(), bytes.data() + 12, 4);
      std::memset(bytes.data() + 4, 0, 12);
      v6 = false;
    } else {
      v6 = true;
    }
    return true;
  }
  return false;
}

bool PrefixEquals(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Must return before the masked comparison: with prefix 128 whole is 16, one past the end of the
  // arrays.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

Result<TrustedNetworks> TrustedNetworks::Parse(const std::vector<std::string>& entries) {
  TrustedNetworks out;
  for (const std::string& entry : entries) {
    const std::string_view text = core::text::TrimSpace(entry);
    // Blank entries are skipped, but a single malformed one refuses the whole list rather than
    // dropping out of it.
    if (text.empty()) continue;
    auto bad = [&] {
      return std::unexpected(
          Error(ErrorKind::kInvalidArgument, "KEELBOX_TRUSTED_INTERNAL: \"" + entry +
                                                 "\" is neither an address nor a network (CIDR)"));
    };
    Net net;
    const size_t slash = text.find('/');
    if (!ParseAddress(text.substr(0, slash), net.v6, net.bytes)) return bad();
    const int max_prefix = net.v6 ? 128 : 32;
    net.prefix = max_prefix;
    if (slash != std::string_view::npos) {
      const std::string_view p = text.substr(slash + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), net.prefix);
      // from_chars stops at the first character that is no digit, so the end has to be compared as
      // well: "8x" would otherwise pass as 8. A number too large for the type sets ec.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || net.prefix < 0 ||
          net.prefix > max_prefix) {
        return bad();
      }
    }
    out.nets_.push_back(net);
  }
  return out;
}

bool TrustedNetworks::Contains(std::string_view address) const {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  if (!ParseAddress(address, v6, bytes)) return false;
  for (const Net& net : nets_) {
    // The families must agree first, because an IPv4 entry fills only the first 4 of the 16 bytes.
    if (net.v6 == v6 && PrefixEquals(net.bytes, bytes, net.prefix)) return true;
  }
  return false;
}

std::string_view TokenOfHeader(std::string_view authorization) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < authorization.size() && core::text::IsSpace(authorization[i])) ++i;
  };
  auto skip_word = [&] {
    while (i < authorization.size() && !core::text::IsSpace(authorization[i])) ++i;
  };
  // For "Bearer abc" the index stops at 6, then at 7, and the result is "abc". A header of one
  // word gives an empty token, and words after the second are ignored. The result is a view into
  // the argument and must not outlive it.
  skip_space();
  skip_word();  // the scheme, conventionally "Bearer"; not checked
  skip_space();
  const size_t begin = i;
  skip_word();
  return authorization.substr(begin, i - begin);
}

Authenticator::Authenticator(const proto::ZConfig& zconfig, db::Db& db,
                             const security::Tokens& tokens, TrustedNetworks trusted)
    : zconfig_(zconfig),
      db_(db),
      tokens_(tokens),
      local_(db, tokens),
      trusted_(std::move(trusted)) {}

bool Authenticator::TestMode() const { return core::IsTestMode(zconfig_); }

std::optional<Response> Authenticator::Check(Auth auth, Request& req) const {
  switch (auth) {
    case Auth::kNone:
      return std::nullopt;
    case Auth::kUser:
      return User(req);
    case Auth::kAccess:
      return Access(req);
    case Auth::kCloud:
      return Cloud(req);
    case Auth::kDevice:
      return Device(req);
  }
  return std::nullopt;
}

std::string_view TokenOf(const Request& req) {
  const auto header = req.Header("Authorization");
  return header ? TokenOfHeader(*header) : std::string_view();
}

namespace {

using security::TokenCache;

// What the checks read of an account.
constexpr std::string_view kAccountCheckColumns[] = {"id", "username", "status", "access_pass"};

// An account with status 0, or none, counts as disabled here only if it has a username. The pass
// has to equal the stored one, so changing it in the account ends the tokens that carry the old
// one, once they are checked against the account again.
bool AccessPassStands(const db::AccountEntity& account, std::string_view claim) {
  const bool disabled = !account.username.empty() && account.status.value_or(0) == 0;
  return !disabled && claim == account.access_pass;
}

}  // namespace

std::expected<LocalTokenCheck::Accepted, LocalTokenCheck::Refusal> LocalTokenCheck::Check(
    bool access, std::string_view token) const {
  // The two kinds are cached apart because their rules differ: a token accepted as a user token
  // has not necessarily passed the access check.
  const TokenCache::Kind kind = access ? TokenCache::Kind::kAccess : TokenCache::Kind::kUser;
  TokenCache& cache = tokens_.accepted();
  // A hit skips both the verification and the account lookup, so a change to an account takes
  // effect for a cached token only when its entry no longer counts.
  if (auto hit = cache.Find(kind, token, tokens_.UnixNow())) {
    return Accepted{hit->user_id, std::move(hit->username), std::move(hit->access_pass)};
  }

  // Read before the account: a write that lands after it keeps this result out of the cache.
  const uint64_t generation = cache.Generation();
  auto check = tokens_.ParseLocalToken(token);
  if (!check.Accepted()) return std::unexpected(Refusal::kParsing);
  const security::LocalClaims& claims = check.claims;

  // Only the columns in kAccountCheckColumns are loaded. A rule that reads another field needs its
  // column added there.
  auto account = db_.Model<db::AccountEntity>()
                     .Select(std::span<const std::string_view>(kAccountCheckColumns))
                     .Where("id=?", {claims.user_id})
                     .First();
  if (!account) {
    // A missing account is an ordinary refusal; other database errors are logged too, and the
    // token is still refused.
    if (!account.error().Is(ErrorKind::kNotFound)) {
      log::Warnf("account lookup for a token failed: %s", account.error());
    }
    return std::unexpected(Refusal::kIllegal);
  }
  // The condition groups as (access or a pass in the claims). A user token that carries a pass is
  // therefore held to that pass as well, and only one without it is judged by the account's status
  // alone.
  const bool stands = access || claims.access_pass
                          ? AccessPassStands(*account, claims.access_pass.value_or(std::string()))
                          : account->status.value_or(0) != 0;
  if (!stands) return std::unexpected(Refusal::kIllegal);

  Accepted accepted{claims.user_id, claims.username, claims.access_pass.value_or(std::string())};
  // Only accepted tokens get here, so refusals are worked out afresh each time. The time claims
  // are stored along because a hit does not parse the token again.
  cache.Insert(kind, token,
               TokenCache::Entry{accepted.user_id, accepted.username, accepted.access_pass,
                                 check.registered.exp, check.registered.iat, check.registered.nbf},
               generation);
  return accepted;
}

std::expected<LocalTokenCheck::Accepted, LocalTokenCheck::Refusal> LocalTokenCheck::User(
    std::string_view token) const {
  return Check(/*access=*/false, token);
}

std::expected<LocalTokenCheck::Accepted, LocalTokenCheck::Refusal> LocalTokenCheck::Access(
    std::string_view token) const {
  return Check(/*access=*/true, token);
}

std::optional<Response> Authenticator::User(Request& req) const {
  const std::string_view token = TokenOf(req);
  if (token.empty()) return Fail(kMsgTokenMustExist);
  auto accepted = local_.User(token);
  if (!accepted) {
    // Tells the client whether the token itself failed or its account does not back it; a failed
    // account lookup is answered as the latter.
    return Fail(accepted.error() == LocalTokenCheck::Refusal::kParsing ? kMsgTokenParsingError
                                                                       : kMsgTokenIllegal);
  }
  req.Set(kCtxUserId, accepted->user_id);
  req.Set(kCtxUserName, std::move(accepted->username));
  return std::nullopt;
}

std::optional<Response> Authenticator::Access(Request& req) const {
  const std::string_view token = TokenOf(req);
  if (token.empty()) return Fail(kMsgTokenMustExist);
  auto accepted = local_.Access(token);
  if (!accepted) {
    if (accepted.error() == LocalTokenCheck::Refusal::kParsing) {
      // Only a token that does not verify is answered with kCodeNewToken; one refused because of
      // its account gets a plain failure.
      return AuthFail(kMsgTokenParsingError, kCodeNewToken);
    }
    return Fail(kMsgTokenIllegal);
  }
  req.Set(kCtxUserId, accepted->user_id);
  return std::nullopt;
}

std::optional<Response> Authenticator::Cloud(Request& req) const {
  // In test mode the request passes without a token, and none of the context values below are set.
  if (TestMode()) return std::nullopt;
  const std::string_view token = TokenOf(req);
  if (token.empty()) return TokenFail(kMsgTokenMustExist);
  auto check = tokens_.ParseUserToken(token);
  if (!check.Accepted()) {
    log::Infof("token parse err is %s", check.error);
    return TokenFail(kMsgTokenParsingError);
  }
  req.Set(kCtxUserId, check.claims.user_id);
  req.Set(kCtxEmail, std::move(check.claims.email));
  req.Set(kCtxUuid, std::move(check.claims.uuid));
  req.Set(kCtxVrelAccount, std::move(check.claims.vrel_account));
  return std::nullopt;
}

std::optional<Response> Authenticator::Device(Request& req) const {
  if (TestMode()) return std::nullopt;
  // Both conditions are needed: the header alone does not let a request through, nor does the
  // address alone. A request that passes here carries no kCtxDeviceId.
  if (req.Header("inner") == std::optional<std::string_view>("true") &&
      trusted_.Contains(req.peer_address())) {
    return std::nullopt;
  }
  const std::string_view token = TokenOf(req);
  if (token.empty()) return Fail(kMsgTokenMustExist);

  std::string owner_key;
  if (auto rows = db_.Find<db::StorageAccessInfoEntity>()) {
    // There is no break, so if several rows name the owner bucket, the last one read supplies the
    // key.
    for (const auto& row : *rows) {
      if (row.bucket == kOwnerBucket) owner_key = row.token_key;
    }
  } else {
    log::Warnf("reading the bucket keys failed: %s", rows.error());
  }

  auto check = tokens_.ParseDeviceToken(token, owner_key);
  if (!check.Accepted()) {
    // Only the verification error: the claims of a token that did not verify are anybody's
    // text.
    log::Infof("token err is %s", check.error);
    return AuthFail(kMsgTokenParsingError, kCodeNewToken);
  }
  // A token that verifies is still refused when its device has no record here. A database error
  // refuses it too, but leaves a warning in the log.
  auto device = db_.First<db::CrestEntity>("device_id=?", {check.claims.device_id});
  if (!device) {
    if (!device.error().Is(ErrorKind::kNotFound)) {
      log::Warnf("device lookup for a token failed: %s", device.error());
    }
    return Fail(kMsgTokenIllegal);
  }
  req.Set(kCtxDeviceId, std::move(check.claims.device_id));
  return std::nullopt;
}

}  // namespace keelbox::http
