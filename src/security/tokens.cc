/*
 * Issues and verifies HMAC-signed JSON Web Tokens. Issuing goes from the claims through Issue,
 * which adds the times, issuer and subject, to Sign, which encodes header and claims and appends
 * the MAC. Each parse method runs the Verify template with its own claim type and key; the
 * overloads of ReadClaims choose which claims are read. Verify fills the claims before it checks
 * the signature, so their presence proves nothing until `valid` is set at its very end. The only
 * state is the two keys and the clock, and one clock serves both issuing and checking.
 */
#include "security/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/json_parse.h"
#include "security/base64.h"

namespace keelbox::security {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kIssuer = "corvanta";
constexpr std::string_view kSubject = "token";
// The header of every token issued here, keys in this order.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// Rounds towards the past, also before 1970, where a plain cast would round towards zero: -0.5 s
// gives -1, not 0.
int64_t UnixSeconds(const core::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// Compact JSON as our other peers write it: "<", ">" and "&" and the two line separators
// U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD. Those characters only occur inside
// strings, so escaping them over the whole text is safe.
std::string DumpJson(const OrderedJson& value) {
  // Without the replace handler, dump() throws on invalid UTF-8, and a user name may hold any
  // bytes. The `false` leaves non-ASCII text as raw UTF-8, which is why the line separators are
  // matched below as bytes.
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The separator is three bytes long (e2 80 a8 or e2 80 a9): two are skipped here and the
      // loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The whole list of accepted algorithms. The match is exact and case-sensitive; any other name,
// "none" included, gives nullptr, which Verify turns into a refusal.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw MAC bytes, not text: 32, 48 or 64 of them for the three digests above. Sign
// encodes them; Verify compares them with the decoded signature.
Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_len) == nullptr) {
    return Fail(ErrorKind::kUnknown, "HMAC computation failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

// Signs `claims` (whose registered claims are already in place) with HS256.
Result<std::string> Sign(const OrderedJson& claims, std::string_view key) {
  std::string token = internal::Base64UrlEncode(kHeaderJson);
  token += '.';
  token += internal::Base64UrlEncode(DumpJson(claims));
  // The MAC covers the encoded text "header.claims" with its dot, so it has to be computed before
  // the second dot is appended.
  auto mac = Hmac(EVP_sha256(), key, token);
  if (!mac) return std::unexpected(mac.error());
  token += '.';
  token += internal::Base64UrlEncode(*mac);
  return token;
}

// Adds the registered claims of a token issued now; empty ones are left out.
Result<std::string> Issue(OrderedJson claims, int64_t now, int64_t lifetime, std::string_view key) {
  // Issued at 1000 with a lifetime of 1800, a token gets exp 2800 and iat 1000. The ordered JSON
  // keeps insertion order, so these claims follow the caller's own in the payload.
  if (now + lifetime != 0) claims["exp"] = now + lifetime;
  if (now != 0) claims["iat"] = now;
  claims["iss"] = std::string(kIssuer);
  claims["sub"] = std::string(kSubject);
  return Sign(claims, key);
}

// Reads claims by key onto typed fields. An absent key or a null leaves the field as it is;
// a value of another JSON type is skipped and remembered as the first error, so the record is
// filled as far as it decodes.
class ClaimReader {
 public:
  // Keeps a reference, so the JSON object must outlive the reader.
  explicit ClaimReader(const Json& object) : object_(object) {}

  void Int(const char* key, int64_t& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    // True for signed and unsigned integers alike, but not for a number written with a fraction: 5
    // is read, 5.0 is refused.
    if (!v->is_number_integer()) return WrongType(key, "an integer");
    if (auto i = AsInt64(*v)) {
      out = *i;
    } else {
      WrongType(key, "a 64-bit integer");
    }
  }

  // A time in Unix seconds: any JSON number, fractions cut down to the whole second.
  void Time(const char* key, std::optional<int64_t>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      if (auto i = AsInt64(*v)) {
        out = *i;
      } else {
        WrongType(key, "a time in range");
      }
      return;
    }
    if (!v->is_number_float()) return WrongType(key, "a number");
    // floor, not truncation, so that negative times also go down: 12.9 becomes 12 and -1.5 becomes
    // -2.
    const double f = std::floor(v->get<double>());
    // 2^63 is exactly representable; anything from there up does not fit.
    if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
      return WrongType(key, "a time in range");
    }
    out = static_cast<int64_t>(f);
  }

  void Text(const char* key, std::string& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return WrongType(key, "a string");
    out = v->get<std::string>();
  }

  // With an optional target, a missing claim stays nullopt while an empty string is stored as a
  // value, so the caller can tell the two apart.
  void Text(const char* key, std::optional<std::string>& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return WrongType(key, "a string");
    out = v->get<std::string>();
  }

  // Moves the error out, so call it once, after the last field has been read.
  std::optional<Error> TakeError() { return std::move(error_); }

 private:
  // An integer of the JSON value when it fits int64_t.
  static std::optional<int64_t> AsInt64(const Json& v) {
    // The parser stores non-negative integers as unsigned. Reading 2^63 straight into int64_t
    // would wrap to a negative number, so large values are caught here first.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }

  // The pointer leads into the JSON object and is good only as long as that object is.
  const Json* Find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void WrongType(const char* key, const char* what) {
    if (!error_) {
      error_ = Error(ErrorKind::kInvalidArgument,
                     core::Sprintf("token is malformed: claim %q is not %s", key, what));
    }
  }

  const Json& object_;
  std::optional<Error> error_;
};

void ReadClaims(ClaimReader& r, MyClaims& c) {
  r.Int("user_id", c.user_id);
  r.Text("username", c.username);
}

void ReadClaims(ClaimReader& r, MyClaimsUser& c) {
  r.Int("user_id", c.user_id);
  r.Text("access_pass", c.access_pass);
}

void ReadClaims(ClaimReader& r, LocalClaims& c) {
  r.Int("user_id", c.user_id);
  r.Text("username", c.username);
  r.Text("access_pass", c.access_pass);
}

void ReadClaims(ClaimReader& r, UserClaims& c) {
  r.Int("user_id", c.user_id);
  r.Text("email", c.email);
  r.Text("vrel_account", c.vrel_account);
  r.Text("token_hash", c.token_hash);
  r.Text("uuid", c.uuid);
}

void ReadClaims(ClaimReader& r, MyClaimsDeviceId& c) { r.Text("device_id", c.device_id); }

void ReadClaims(ClaimReader& r, RegisteredClaims& c) {
  r.Time("exp", c.exp);
  r.Time("iat", c.iat);
  r.Time("nbf", c.nbf);
  r.Text("iss", c.iss);
  r.Text("sub", c.sub);
}

// Decodes one base64url segment holding a JSON object; discarded on any fault.
Json DecodeObject(std::string_view segment) {
  // Token segments carry no "=" padding.
  auto text = internal::Base64UrlDecode(segment, /*padded=*/false);
  if (!text) return Json(Json::value_t::discarded);
  Json value = core::ParseJson<Json>(*text);
  // Valid JSON of another kind, such as an array or a bare number, counts as a fault too, because
  // ClaimReader looks claims up by key.
  if (!value.is_object()) return Json(Json::value_t::discarded);
  return value;
}

// Moves `check` out with the claims read so far, so the caller must return at once. `valid` is
// still false on every path that gets here.
template <class C>
TokenCheck<C> Reject(TokenCheck<C>& check, std::string message) {
  check.error = Error(ErrorKind::kInvalidArgument, std::move(message));
  return std::move(check);
}

template <class C>
TokenCheck<C> Verify(std::string_view token, std::string_view key, int64_t now) {
  TokenCheck<C> check;

  const size_t dot1 = token.find('.');
  // If there is no first dot, the search must not go on: npos + 1 wraps to 0 and would start again
  // at the beginning.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required. For "aa.bb.cc" they are at 2 and 5, which makes the signing
  // input "aa.bb" and the signature "cc".
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Reject(check, "token contains an invalid number of segments");
  }
  // The received text itself is what gets checked. Encoding the parsed JSON again could change key
  // order or spacing and so the MAC.
  const std::string_view signing_input = token.substr(0, dot2);
  const std::string_view header_part = token.substr(0, dot1);
  const std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_part = token.substr(dot2 + 1);

  const Json header = DecodeObject(header_part);
  if (header.is_discarded()) return Reject(check, "token is malformed: bad header");
  const Json claims = DecodeObject(claims_part);
  if (claims.is_discarded()) return Reject(check, "token is malformed: bad claims");
  // Both reads share one reader, so the error taken below is the first over the token's own and
  // the registered claims. Reading ahead of the signature check lets a refused token still report
  // its claims.
  ClaimReader reader(claims);
  ReadClaims(reader, check.claims);
  ReadClaims(reader, check.registered);
  if (auto error = reader.TakeError()) {
    check.error = std::move(error);
    return check;
  }

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) {
    return Reject(check, "signing method (alg) is unspecified");
  }
  const EVP_MD* md = HmacDigest(alg->get_ref<const std::string&>());
  if (md == nullptr) {
    return Reject(check, core::Sprintf("signing method %q is not allowed",
                                       alg->get_ref<const std::string&>()));
  }
  // HMAC also yields a result for an empty key, so without this test a token signed with an empty
  // key would verify.
  if (key.empty()) return Reject(check, "no key to verify the token");

  auto signature = internal::Base64UrlDecode(signature_part, /*padded=*/false);
  if (!signature) return Reject(check, "token is malformed: bad signature");
  auto expected = Hmac(md, key, signing_input);
  // Keeps the error's own kind, kUnknown, so that a failed computation can be told from a bad
  // token, which is kInvalidArgument.
  if (!expected) {
    check.error = expected.error();
    return check;
  }
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Reject(check, "signature is invalid");
  }

  const RegisteredClaims& reg = check.registered;
  // Both ends are inclusive: with exp 2800 a token passes at 2800 and is refused at 2801. A
  // missing time sets no limit. TokenCache applies the same three conditions to its hits, so
  // change both together.
  if (reg.exp && now > *reg.exp) return Reject(check, "token is expired");
  if (reg.iat && now < *reg.iat) return Reject(check, "token used before issued");
  if (reg.nbf && now < *reg.nbf) return Reject(check, "token is not valid yet");
  check.valid = true;
  return check;
}

}  // namespace

// The labels are fixed names for output and differ from the JSON claim keys.
void MyClaims::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"UserId", user_id}, {"Username", username}});
}

void MyClaimsUser::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"UserId", user_id}, {"AccessPass", access_pass}});
}

void UserClaims::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names,
                     {{"UserId", user_id},
                      {"Email", email},
                      {"VrelAccount", vrel_account},
                      {"TokenHash", token_hash},
                      {"Uuid", uuid}});
}

void MyClaimsDeviceId::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"DeviceId", device_id}});
}

void RegisteredClaims::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names,
                     {{"ExpiresAt", exp},
                      {"IssuedAt", iat},
                      {"NotBefore", nbf},
                      {"Issuer", iss},
                      {"Subject", sub}});
}

Tokens::Tokens(std::string local_token_key, std::string user_token_key, const core::Clock& clock)
    : local_token_key_(std::move(local_token_key)),
      user_token_key_(std::move(user_token_key)),
      clock_(clock) {}

Result<std::string> Tokens::GenerateToken(int64_t user_id, std::string_view username) const {
  OrderedJson claims;
  claims["user_id"] = user_id;
  claims["username"] = std::string(username);
  return Issue(std::move(claims), UnixSeconds(clock_), kUserTokenSeconds, local_token_key_);
}

// Signed with the same key as the local user token; only the claims tell the two apart.
Result<std::string> Tokens::GenerateAccessPassToken(int64_t user_id,
                                                    std::string_view access_pass) const {
  OrderedJson claims;
  claims["user_id"] = user_id;
  claims["access_pass"] = std::string(access_pass);
  return Issue(std::move(claims), UnixSeconds(clock_), kAccessTokenSeconds, local_token_key_);
}

// Only the lifetime differs from the access token, and no claim marks the token as a refresh
// token.
Result<std::string> Tokens::GenerateAccessPassRefreshToken(int64_t user_id,
                                                           std::string_view access_pass) const {
  OrderedJson claims;
  claims["user_id"] = user_id;
  claims["access_pass"] = std::string(access_pass);
  return Issue(std::move(claims), UnixSeconds(clock_), kRefreshTokenSeconds, local_token_key_);
}

// An access or refresh token verifies here too, since the key is the same; its username is then
// empty.
TokenCheck<MyClaims> Tokens::ParseToken(std::string_view token) const {
  return Verify<MyClaims>(token, local_token_key_, UnixSeconds(clock_));
}

TokenCheck<MyClaimsUser> Tokens::ParseAccessToken(std::string_view token) const {
  return Verify<MyClaimsUser>(token, local_token_key_, UnixSeconds(clock_));
}

// Whether `access_pass` has a value shows which kind of token was presented.
TokenCheck<LocalClaims> Tokens::ParseLocalToken(std::string_view token) const {
  return Verify<LocalClaims>(token, local_token_key_, UnixSeconds(clock_));
}

TokenCheck<UserClaims> Tokens::ParseUserToken(std::string_view token) const {
  return Verify<UserClaims>(token, user_token_key_, UnixSeconds(clock_));
}

TokenCheck<MyClaimsDeviceId> Tokens::ParseDeviceToken(std::string_view token,
                                                      std::string_view owner_key) const {
  return Verify<MyClaimsDeviceId>(token, owner_key, UnixSeconds(clock_));
}

// Uses the same clock and rounding as issuing and checking, so the result can be compared directly
// with exp, iat and nbf.
int64_t Tokens::UnixNow() const { return UnixSeconds(clock_); }

}  // namespace keelbox::security
