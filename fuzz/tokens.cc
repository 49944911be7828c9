// Token parsing: the text of an Authorization header as every check of the daemon verifies it
// (security::Tokens::Parse*), a token signed with the right key around claims taken from the
// input (so that the claim readers and the time checks are reached), and tokens issued here
// around names taken from the input, which must verify with the same claims.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/format.h"
#include "fuzz_support.h"
#include "security/base64.h"
#include "security/tokens.h"

namespace keelbox::fuzz {
namespace {

using security::internal::Base64UrlEncode;

constexpr std::string_view kLocalKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kUserKey =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view kOwnerKey = "owner-bucket-key";

const security::Tokens& TokensUnderTest() {
  // 2024-05-01T00:00:00Z: the tokens of the corpus carry times around it.
  static const core::ManualClock clock(core::Clock::SystemTime(std::chrono::seconds(1714521600)));
  static const security::Tokens tokens(std::string(kLocalKey), std::string(kUserKey), clock);
  return tokens;
}

void VerifyEveryWay(const security::Tokens& tokens, std::string_view token) {
  (void)tokens.ParseToken(token);
  (void)tokens.ParseAccessToken(token);
  (void)tokens.ParseLocalToken(token);
  (void)tokens.ParseUserToken(token);
  (void)tokens.ParseDeviceToken(token, kOwnerKey);
  (void)tokens.ParseDeviceToken(token, "");
}

// "<header JSON>\n<claims JSON>" signed with HS256 and the local key.
std::string SignedAround(std::string_view header, std::string_view claims) {
  std::string token = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), kLocalKey.data(), static_cast<int>(kLocalKey.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &mac_len);
  token += ".";
  token += Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  return token;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = core::Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Tokens issued here verify, and give back the claims they were issued with.
void RoundTrip(const security::Tokens& tokens, std::string_view name, int64_t user_id) {
  auto user = tokens.GenerateToken(user_id, name);
  KEELBOX_FUZZ_CHECK(user.has_value(), "a user token could not be issued", name);
  auto user_check = tokens.ParseToken(*user);
  KEELBOX_FUZZ_CHECK(user_check.Accepted(), "an issued user token is refused", *user,
                     user_check.error ? user_check.error->message : "");
  KEELBOX_FUZZ_CHECK(user_check.claims.user_id == user_id, "user_id changed", *user);
  // Text that is not UTF-8 is written with U+FFFD in its place, as the other peers write it.
  if (IsUtf8(name)) {
    KEELBOX_FUZZ_CHECK(user_check.claims.username == name, "username changed", name,
                       user_check.claims.username);
  }

  auto access = tokens.GenerateAccessPassToken(user_id, name);
  KEELBOX_FUZZ_CHECK(access.has_value(), "an access token could not be issued", name);
  auto access_check = tokens.ParseLocalToken(*access);
  KEELBOX_FUZZ_CHECK(access_check.Accepted(), "an issued access token is refused", *access);
  KEELBOX_FUZZ_CHECK(access_check.claims.access_pass.has_value(), "access_pass went missing",
                     *access);
  if (IsUtf8(name)) {
    KEELBOX_FUZZ_CHECK(*access_check.claims.access_pass == name, "access_pass changed", name);
  }
  // Signed with the local key, so refused by the checks with the other keys.
  KEELBOX_FUZZ_CHECK(!tokens.ParseUserToken(*access).Accepted(),
                     "a local token passes the user-token check", *access);
  KEELBOX_FUZZ_CHECK(!tokens.ParseDeviceToken(*access, kOwnerKey).Accepted(),
                     "a local token passes the device-token check", *access);
}

void FuzzOne(std::string_view text) {
  const security::Tokens& tokens = TokensUnderTest();
  VerifyEveryWay(tokens, text);
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
    VerifyEveryWay(tokens, SignedAround(text.substr(0, nl), text.substr(nl + 1)));
  }
  // Names are short (a username has at most 10 characters, an access password 16): the first
  // 64 bytes are enough, and the time goes to the parsing above rather than to long claims.
  uint64_t user_id = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    user_id = user_id << 8 | static_cast<unsigned char>(text[i]);
  }
  RoundTrip(tokens, text.substr(0, 64), static_cast<int64_t>(user_id));
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
