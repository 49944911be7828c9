/*
 * Checks Tokens from both sides: tokens it issues are taken apart and compared with ones rebuilt
 * by MakeJwt, and hand-built tokens, good and bad, are fed to its parse methods. The helpers call
 * OpenSSL directly, so a mistake in the library's own encoder does not cancel itself out on the
 * way back. A parse result holds claims, a valid flag and an optional error. Claims can be filled
 * in although the token is refused, so Accepted() has to be asked before they are relied on. The
 * fixture's clock starts at kNow and stands still until a test moves it.
 */
#include "security/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "security/base64.h"

namespace keelbox::security {
namespace {

using std::chrono::seconds;

constexpr int64_t kNow = 1'700'000'000;
// The three keys differ so that a token checked under the wrong one fails. Tokens holds the local
// and user keys, while the owner key is passed with each device check.
const std::string kLocalKey = "local-token-key-0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUserKey = "user-token-key-0123456789abcdef0123456789abcdef0123456789abcdefg";
const std::string kOwnerKey = "owner-key-of-mybucket";
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

// Base64url helpers written against OpenSSL's plain base64, independent of the library's own.
std::string B64Url(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 1 byte needs 4 + 1 = 5.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // The returned length leaves out the NUL, so this cuts it off before the padding is looked for.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string B64UrlDecode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer remainder turns 4 into 0 for a text that needs no padding. A 43-character SHA-256
  // signature gets 1.
  const size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes: 44 characters give 33, and taking off the 1 pad
  // leaves the real 32.
  out.resize(n - pad);
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The length is passed because a MAC may contain zero bytes. It is 32, 48 or 64 for the three
  // digests used here.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// A token with the given header and claims texts, signed by HMAC with `md`.
std::string MakeJwt(std::string_view header, std::string_view claims, std::string_view key,
                    const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded texts and the dot, not the raw JSON, so a change in the
  // encoding alone breaks it too.
  const std::string input = B64Url(header) + "." + B64Url(claims);
  return input + "." + B64Url(Hmac(md, key, input));
}

// Empty parts are kept: "a.b." gives three, the last one empty.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

class TokensTest : public ::testing::Test {
 protected:
  void SetNow(int64_t unix_seconds) { clock_.Set(core::Clock::SystemTime(seconds(unix_seconds))); }

  // Declared before tokens_, which is constructed with it. Moving this clock later changes the
  // time tokens_ judges by.
  core::ManualClock clock_{core::Clock::SystemTime(seconds(kNow))};
  Tokens tokens_{kLocalKey, kUserKey, clock_};
};

TEST_F(TokensTest, IssuedTokensRoundTrip) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(const Tokens&)> issue;
    int64_t lifetime;
  };
  const Case cases[] = {
      {"user", [](const Tokens& t) { return t.GenerateToken(42, "alice"); }, 7 * 86400},
      {"access", [](const Tokens& t) { return t.GenerateAccessPassToken(42, "pass"); }, 1800},
      {"refresh", [](const Tokens& t) { return t.GenerateAccessPassRefreshToken(42, "pass"); },
       7 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = c.issue(tokens_);
    ASSERT_TRUE(token.has_value()) << token.error().message;
    const auto check_registered = [&](const RegisteredClaims& r) {
      EXPECT_EQ(r.exp, kNow + c.lifetime);
      EXPECT_EQ(r.iat, kNow);
      EXPECT_EQ(r.nbf, std::nullopt);
      EXPECT_EQ(r.iss, "corvanta");
      EXPECT_EQ(r.sub, "token");
    };
    // Access and refresh tokens carry the same claims and go through the same check; their
    // lifetimes, 30 minutes and 7 days, tell them apart.
    if (std::string_view(c.name) == "user") {
      auto check = tokens_.ParseToken(*token);
      ASSERT_TRUE(check.Accepted()) << check.error->message;
      EXPECT_EQ(check.claims.user_id, 42);
      EXPECT_EQ(check.claims.username, "alice");
      check_registered(check.registered);
    } else {
      auto check = tokens_.ParseAccessToken(*token);
      ASSERT_TRUE(check.Accepted()) << check.error->message;
      EXPECT_EQ(check.claims.user_id, 42);
      EXPECT_EQ(check.claims.access_pass, "pass");
      check_registered(check.registered);
    }
  }
}

TEST_F(TokensTest, IssuedTokenHasFixedHeaderClaimOrderAndHs256Signature) {
  auto token = tokens_.GenerateToken(7, "alice");
  ASSERT_TRUE(token.has_value());
  auto parts = Split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(B64UrlDecode(parts[0]), kHs256Header);
  // The token's own claims come first, then the registered ones. An unset nbf is left out, not
  // written as null. The expiry is 1700000000 + 7 * 86400 = 1700604800.
  const std::string claims = R"({"user_id":7,"username":"alice","exp":1700604800,"iat":1700000000,)"
                             R"("iss":"corvanta","sub":"token"})";
  EXPECT_EQ(B64UrlDecode(parts[1]), claims);
  // Comparing whole tokens works because the claims text is fixed byte for byte; another order
  // would give another signature.
  EXPECT_EQ(*token, MakeJwt(kHs256Header, claims, kLocalKey));
  EXPECT_EQ(token->find('='), std::string::npos);

  // HTML-significant characters are escaped as \u00XX in the claims text.
  auto access = tokens_.GenerateAccessPassToken(7, "a<b>&c");
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(B64UrlDecode(Split(*access)[1]),
            R"({"user_id":7,"access_pass":"a\u003cb\u003e\u0026c","exp":1700001800,)"
            R"("iat":1700000000,"iss":"corvanta","sub":"token"})");
  // Reading undoes the escapes, so the pass comes back as it was given.
  auto check = tokens_.ParseAccessToken(*access);
  ASSERT_TRUE(check.Accepted());
  EXPECT_EQ(check.claims.access_pass, "a<b>&c");
}

TEST_F(TokensTest, VerifiesTokensIssuedElsewhere) {
  const std::string user_token =
      MakeJwt(kHs256Header,
              R"({"user_id":9,"email":"a@b.c","vrel_account":"v1","token_hash":"th","uuid":"u-1",)"
              R"("exp":1700000100,"iss":"cloud"})",
              kUserKey);
  // The issuer is "cloud", not the one written into local tokens, and is still accepted: it is
  // reported to the caller, not checked.
  auto user = tokens_.ParseUserToken(user_token);
  ASSERT_TRUE(user.Accepted()) << user.error->message;
  EXPECT_EQ(user.claims.user_id, 9);
  EXPECT_EQ(user.claims.email, "a@b.c");
  EXPECT_EQ(user.claims.vrel_account, "v1");
  EXPECT_EQ(user.claims.token_hash, "th");
  EXPECT_EQ(user.claims.uuid, "u-1");
  EXPECT_EQ(user.registered.iss, "cloud");

  const std::string device_token = MakeJwt(kHs256Header, R"({"device_id":"dev-1"})", kOwnerKey);
  auto device = tokens_.ParseDeviceToken(device_token, kOwnerKey);
  ASSERT_TRUE(device.Accepted()) << device.error->message;
  EXPECT_EQ(device.claims.device_id, "dev-1");
  // Without an expiry the token is accepted and exp stays empty, which differs from an expiry of
  // 0.
  EXPECT_EQ(device.registered.exp, std::nullopt);
}

TEST_F(TokensTest, KnownHs256Vector) {
  // The well-known example token signed with "your-256-bit-secret".
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // ParseToken checks with the local key, so the example's secret takes that place.
  Tokens tokens("your-256-bit-secret", kUserKey, clock_);
  auto check = tokens.ParseToken(token);
  ASSERT_TRUE(check.Accepted()) << check.error->message;
  EXPECT_EQ(check.registered.iat, 1516239022);
  EXPECT_EQ(check.registered.sub, "1234567890");
  // The example has neither of the local claims. They keep their defaults and are no reason to
  // refuse the token.
  EXPECT_EQ(check.claims.user_id, 0);
  EXPECT_EQ(check.claims.username, "");
}

TEST_F(TokensTest, AcceptedUpToAndIncludingTheExpirySecond) {
  auto token = tokens_.GenerateAccessPassToken(1, "p");
  ASSERT_TRUE(token.has_value());
  SetNow(kNow + 1800);
  EXPECT_TRUE(tokens_.ParseAccessToken(*token).Accepted());
  // Now 1800.999 s after issue. The time is cut to whole seconds before the comparison, so this is
  // still the expiry second.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(tokens_.ParseAccessToken(*token).Accepted());
  SetNow(kNow + 1801);
  auto check = tokens_.ParseAccessToken(*token);
  EXPECT_FALSE(check.valid);
  ASSERT_TRUE(check.error.has_value());
  EXPECT_EQ(check.error->message, "token is expired");
  // Expiry does not empty the claims.
  EXPECT_EQ(check.claims.user_id, 1);
}

TEST_F(TokensTest, TimeClaims) {
  struct Case {
    std::string claims;
    int64_t now;
    bool accepted;
  };
  // Each time claim is tried on its boundary and one second to the wrong side. All three accept
  // the boundary: iat and nbf refuse when they lie after now, exp when it lies before.
  const Case cases[] = {
      {R"({"iat":1700000000})", kNow, true},
      {R"({"iat":1700000001})", kNow, false},
      {R"({"nbf":1700000000})", kNow, true},
      {R"({"nbf":1700000001})", kNow, false},
      {R"({"exp":1700000000})", kNow, true},
      {R"({"exp":1699999999})", kNow, false},
      // Whole numbers written as floats, and fractions cut to the second.
      {R"({"exp":1.7e9})", kNow, true},
      {R"({"exp":1.7e9})", kNow + 1, false},
      {R"({"exp":1700000000.9})", kNow, true},
      {R"({"exp":1700000000.9})", kNow + 1, false},
      {R"({"iat":1.7e9,"nbf":1.7e9,"exp":1.7e9})", kNow, true},
      // null counts as absent.
      {R"({"exp":null})", kNow + 1'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims + " at " + std::to_string(c.now));
    SetNow(c.now);
    auto check = tokens_.ParseToken(MakeJwt(kHs256Header, c.claims, kLocalKey));
    EXPECT_EQ(check.Accepted(), c.accepted);
    EXPECT_EQ(check.valid, c.accepted);
    // A refusal comes with an error and an acceptance without one, so either field gives the same
    // answer as Accepted().
    EXPECT_EQ(check.error.has_value(), !c.accepted);
  }
}

TEST_F(TokensTest, OnlyHmacAlgorithmsAreAccepted) {
  const std::string claims = R"({"user_id":3,"username":"bob"})";
  struct Case {
    std::string header;
    const EVP_MD* md;
    bool accepted;
  };
  // The name must be a string and match in case, so "hs256", the number 256 and a missing alg are
  // all refused. In the fourth row the header asks for a 64-byte MAC and gets 32 bytes.
  const Case cases[] = {
      {R"({"alg":"HS256","typ":"JWT"})", EVP_sha256(), true},
      {R"({"alg":"HS384","typ":"JWT"})", EVP_sha384(), true},
      {R"({"alg":"HS512"})", EVP_sha512(), true},
      // The header names the algorithm; a signature of another length does not pass.
      {R"({"alg":"HS512"})", EVP_sha256(), false},
      {R"({"alg":"none","typ":"JWT"})", EVP_sha256(), false},
      {R"({"alg":"RS256","typ":"JWT"})", EVP_sha256(), false},
      {R"({"alg":"hs256"})", EVP_sha256(), false},
      {R"({"alg":256})", EVP_sha256(), false},
      {R"({"typ":"JWT"})", EVP_sha256(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto check = tokens_.ParseToken(MakeJwt(c.header, claims, kLocalKey, c.md));
    EXPECT_EQ(check.Accepted(), c.accepted);
    // The claims are read in the refused cases too, whatever the header says.
    EXPECT_EQ(check.claims.username, "bob");
  }
  // An unsigned token in its usual form: empty signature part.
  const std::string unsigned_token = B64Url(R"({"alg":"none"})") + "." + B64Url(claims) + ".";
  // The closing dot gives the token its three parts, so the number of parts is not what refuses
  // it.
  EXPECT_FALSE(tokens_.ParseToken(unsigned_token).Accepted());
}

TEST_F(TokensTest, KeysSeparateTheKinds) {
  // A local user token passes the access check (same key), without an access pass.
  auto local = tokens_.GenerateToken(5, "carol");
  ASSERT_TRUE(local.has_value());
  auto as_access = tokens_.ParseAccessToken(*local);
  ASSERT_TRUE(as_access.Accepted());
  EXPECT_EQ(as_access.claims.user_id, 5);
  EXPECT_EQ(as_access.claims.access_pass, "");
  // These two checks use other keys, so the signature fails before the claims matter.
  EXPECT_FALSE(tokens_.ParseUserToken(*local).Accepted());
  EXPECT_FALSE(tokens_.ParseDeviceToken(*local, kOwnerKey).Accepted());

  // A token signed with the user-token key is refused by every local check.
  const std::string cloud =
      MakeJwt(kHs256Header, R"({"user_id":5,"username":"carol","access_pass":"x"})", kUserKey);
  // The token holds both a username and an access pass, so the local checks below refuse it for
  // its key and not for a missing claim.
  EXPECT_TRUE(tokens_.ParseUserToken(cloud).Accepted());
  auto as_user = tokens_.ParseToken(cloud);
  EXPECT_FALSE(as_user.Accepted());
  EXPECT_EQ(as_user.error->message, "signature is invalid");
  EXPECT_EQ(as_user.claims.username, "carol");  // claims are read even when refused
  EXPECT_FALSE(tokens_.ParseAccessToken(cloud).Accepted());
  EXPECT_FALSE(tokens_.ParseDeviceToken(cloud, kOwnerKey).Accepted());
}

TEST_F(TokensTest, EmptyOwnerKeyRefusesEveryDeviceToken) {
  const std::string claims = R"({"device_id":"dev-1"})";
  // The first token is signed with the empty key itself, so its signature would match. It is
  // refused because an empty owner key accepts nothing.
  for (const std::string& key : {std::string(), kOwnerKey, kLocalKey}) {
    auto check = tokens_.ParseDeviceToken(MakeJwt(kHs256Header, claims, key), "");
    EXPECT_FALSE(check.Accepted());
    EXPECT_FALSE(check.valid);
    EXPECT_TRUE(check.error.has_value());
  }
  EXPECT_FALSE(
      tokens_.ParseDeviceToken(MakeJwt(kHs256Header, claims, kOwnerKey), "other").Accepted());
}

TEST_F(TokensTest, MalformedAndTamperedTokensAreRefused) {
  auto good = tokens_.GenerateToken(1, "dave");
  ASSERT_TRUE(good.has_value());
  const auto parts = Split(*good);
  const std::string forged_claims =
      R"({"user_id":2,"username":"dave","exp":1700604800,"iat":1700000000,)"
      R"("iss":"corvanta","sub":"token"})";
  // The user id goes from 1 to 2 under the signature made for 1.
  const std::string tampered = parts[0] + "." + B64Url(forged_claims) + "." + parts[2];
  const std::string sig_bytes = B64UrlDecode(parts[2]);

  // The "+" brings the signature to 44 characters, a possible length, so the character itself is
  // at fault. The short signature has 31 of its 32 bytes right, so a matching beginning is not
  // enough. The last three are correctly signed and fail on their content.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"two parts", parts[0] + "." + parts[1]},
      {"four parts", *good + ".x"},
      {"tampered claims", tampered},
      {"padded claims", parts[0] + "." + parts[1] + "=." + parts[2]},
      {"standard alphabet", parts[0] + "." + parts[1] + "." + parts[2] + "+"},
      {"bad character", parts[0] + ".*" + parts[1] + "." + parts[2]},
      {"short signature", parts[0] + "." + parts[1] + "." + B64Url(sig_bytes.substr(0, 31))},
      {"header not json", MakeJwt("alg=HS256", R"({"user_id":1})", kLocalKey)},
      {"claims not an object", MakeJwt(kHs256Header, "[1,2]", kLocalKey)},
      {"claims not json", MakeJwt(kHs256Header, "{user_id:1}", kLocalKey)},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    auto check = tokens_.ParseToken(token);
    EXPECT_FALSE(check.Accepted());
    EXPECT_FALSE(check.valid);
    EXPECT_TRUE(check.error.has_value());
  }
  // A tampered token still shows what it claimed.
  EXPECT_EQ(tokens_.ParseToken(tampered).claims.user_id, 2);
}

TEST_F(TokensTest, ClaimsOfTheWrongJsonTypeAreADecodeError) {
  struct Case {
    std::string claims;
    int64_t user_id;       // what was still read
    std::string username;  // what was still read
  };
  // One bad claim does not stop the reading: it keeps its default and the others are filled in. An
  // id must be written as an integer, so 7.0 fails although exp may be a float.
  // 9223372036854775808 is one more than int64_t holds, and 1e300 is far beyond it.
  const Case cases[] = {
      {R"({"user_id":"7","username":"erin"})", 0, "erin"},
      {R"({"user_id":7.0,"username":"erin"})", 0, "erin"},
      {R"({"user_id":7,"username":42})", 7, ""},
      {R"({"user_id":9223372036854775808,"username":"erin"})", 0, "erin"},
      {R"({"user_id":7,"username":"erin","exp":"soon"})", 7, "erin"},
      {R"({"user_id":7,"username":"erin","iss":1})", 7, "erin"},
      {R"({"user_id":7,"username":"erin","exp":1e300})", 7, "erin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    // Signed with the right key, so the claims are the cause of the refusal.
    auto check = tokens_.ParseToken(MakeJwt(kHs256Header, c.claims, kLocalKey));
    EXPECT_FALSE(check.Accepted());
    ASSERT_TRUE(check.error.has_value());
    EXPECT_EQ(check.claims.user_id, c.user_id);
    EXPECT_EQ(check.claims.username, c.username);
  }
  // Unknown keys and a missing own claim are fine.
  auto check = tokens_.ParseToken(MakeJwt(kHs256Header, R"({"aud":["x"],"jti":1})", kLocalKey));
  // aud and jti are not among the claims read here, so their JSON types do not matter.
  EXPECT_TRUE(check.Accepted());
}

TEST(Base64UrlTest, MatchesReferenceForEveryTailLength) {
  std::string data;
  // Lengths 0 to 69 pass through each remainder by three many times, and so through tails of 0, 2
  // and 3 characters.
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    const std::string encoded = internal::Base64UrlEncode(data);
    EXPECT_EQ(encoded, B64Url(data));
    auto raw = internal::Base64UrlDecode(encoded, /*padded=*/false);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(*raw, data);
    std::string padded = encoded;
    // Two characters get two "=", three get one and a full group none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto from_padded = internal::Base64UrlDecode(padded, /*padded=*/true);
    ASSERT_TRUE(from_padded.has_value()) << from_padded.error().message;
    EXPECT_EQ(*from_padded, data);
    // The cast wraps the values over the whole byte range. The first byte, 250, starts with the
    // six bits for 62, which base64url writes as "-" where plain base64 has "+".
    data += static_cast<char>(n * 37 + 250);
  }
  // One character left over holds 6 bits, too few for a byte, and five characters leave one over
  // as well. The other cases are padding where none is allowed, three pad characters, and data
  // after a pad.
  EXPECT_FALSE(internal::Base64UrlDecode("A", /*padded=*/false).has_value());
  EXPECT_FALSE(internal::Base64UrlDecode("AAAAA", /*padded=*/false).has_value());
  EXPECT_FALSE(internal::Base64UrlDecode("AA==", /*padded=*/false).has_value());
  EXPECT_FALSE(internal::Base64UrlDecode("A===", /*padded=*/true).has_value());
  EXPECT_FALSE(internal::Base64UrlDecode("AA=A", /*padded=*/true).has_value());
}

TEST(ClaimsTextTest, ClaimsPrintAsRecords) {
  const MyClaimsDeviceId device{"dev-1"};
  EXPECT_EQ(core::Sprintf("claims is %s", device), "claims is {dev-1}");
  // %+v adds the field names, while %s and %v print the bare values in order.
  const MyClaims user{7, "alice"};
  EXPECT_EQ(core::Sprintf("%+v", user), "{UserId:7 Username:alice}");
  RegisteredClaims registered;
  registered.exp = 10;
  registered.iss = "corvanta";
  // Unset times print as <nil>, and the empty subject leaves just the blank before the brace.
  EXPECT_EQ(core::Sprintf("%v", registered), "{10 <nil> <nil> corvanta }");
}

}  // namespace
}  // namespace keelbox::security
