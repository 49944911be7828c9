/*
 * Plays the bucket quota calls of a MinIO admin endpoint over HTTP, for clients that sign with AWS
 * Signature Version 4. Serve first recomputes the signature from the request as it arrived and
 * answers 403 on the first check that fails; only then does it store or return a quota. The
 * helpers above it take the query and the Authorization header apart. Requests come in on the
 * server's side while a test calls quota() and refused(), so the quota table and the refusal count
 * are touched only under mu_.
 */
#include "fakes/fake_s3_admin.h"

#include <strings.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "outbound/sigv4.h"

namespace keelbox::fakes {

namespace {

using Reply = HttpFakeServer::Reply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kSetQuota = "/minio/admin/v3/set-bucket-quota";
constexpr std::string_view kGetQuota = "/minio/admin/v3/get-bucket-quota";
// Region and service are used twice, to check the credential scope and to recompute the signature,
// so a client set to another region is refused.
constexpr std::string_view kRegion = "us-east-1";
constexpr std::string_view kService = "s3";

Reply JsonError(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"Code", code}, {"Message", message}};
  return Reply{
      .status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into 2 * 16 + 15 = 47, a '/'. An incomplete or non-hex escape is kept as it stands,
// and '+' stays a plus.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" inside a value does not end it. Order and duplicates
// are kept: "?a=1&b" gives ("a", "1") and ("b", "").
Pairs DecodeQuery(std::string_view target) {
  Pairs out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const size_t eq = part.find('=');
    out.emplace_back(PercentDecode(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1)));
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
  }
  return out;
}

// The value after "<key>=" in an Authorization header, up to the next ',' or the end.
std::string_view AuthField(std::string_view auth, std::string_view key) {
  size_t at = 0;
  while ((at = auth.find(key, at)) != std::string_view::npos) {
    // The key counts only as a whole word followed by '=': "Headers" would not match inside
    // "SignedHeaders". The result is a view into the header text, which must outlive it.
    const bool starts = at == 0 || auth[at - 1] == ' ' || auth[at - 1] == ',';
    if (starts && at + key.size() < auth.size() && auth[at + key.size()] == '=') {
      std::string_view v = auth.substr(at + key.size() + 1);
      return v.substr(0, v.find(','));
    }
    at += key.size();
  }
  return {};
}

// Yields at least one piece, and keeps empty ones: "a//b" gives "a", "" and "b". An absent
// Credential field thus becomes one empty piece and fails the count of five in Serve.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The first of several equal names wins.
std::optional<std::string> QueryValue(const Pairs& query, std::string_view name) {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

// The handler captures this, so a request can reach Serve once server_ runs; the members Serve
// uses must be declared before it.
FakeS3Admin::FakeS3Admin(std::string access_key, std::string secret_key)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      server_([this](const HttpFakeServer::Request& r) { return Serve(r); }) {}

std::string FakeS3Admin::endpoint() const { return "127.0.0.1:" + std::to_string(server_.port()); }

// Returns a copy, so the caller's value stays valid when a later PUT replaces the entry. It takes
// mu_ itself, and Serve therefore calls it without holding the lock.
std::optional<FakeS3Admin::Quota> FakeS3Admin::quota(std::string_view bucket) const {
  std::lock_guard lock(mu_);
  const auto it = quotas_.find(bucket);
  if (it == quotas_.end()) return std::nullopt;
  return it->second;
}

// Counts the 403 answers only; a 400 or 404 for a correctly signed request leaves it alone.
int FakeS3Admin::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

HttpFakeServer::Reply FakeS3Admin::Serve(const HttpFakeServer::Request& request) {
  const Pairs query = DecodeQuery(request.target);

  // The signature, recomputed from what arrived.
  const auto refuse = [&](std::string_view code, std::string_view message) {
    std::lock_guard lock(mu_);
    ++refused_;
    return JsonError(403, code, message);
  };
  const std::string auth = request.Header("Authorization").value_or("");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return refuse("AccessDenied", "Access Denied.");
  const auto credential = Split(AuthField(auth, "Credential"), '/');
  // The scope has five parts, as in "KEY/20240501/us-east-1/s3/aws4_request". The count is tested
  // first because the later checks index up to credential[4].
  if (credential.size() != 5 || credential[4] != "aws4_request") {
    return refuse("AuthorizationHeaderMalformed", "The authorization header is malformed.");
  }
  if (credential[0] != access_key_) {
    return refuse("InvalidAccessKeyId",
                  "The Access Key Id you provided does not exist in our records.");
  }
  const std::string amz_date = request.Header("x-amz-date").value_or("");
  const std::string payload_hash = request.Header("x-amz-content-sha256").value_or("");
  // The date has the 16 characters of "20240501T073115Z", and its first eight must equal the day
  // in the scope. No clock is read here, so a test can sign with a fixed date.
  if (credential[2] != kRegion || credential[3] != kService || amz_date.size() != 16 ||
      credential[1] != std::string_view(amz_date).substr(0, 8)) {
    return refuse("AuthorizationHeaderMalformed", "The authorization header is malformed.");
  }
  // The header must be the real digest of the body, even of an empty one, so "UNSIGNED-PAYLOAD" is
  // refused.
  if (payload_hash != outbound::Sha256Hex(request.body)) {
    return refuse("XAmzContentSHA256Mismatch",
                  "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  Pairs signed_headers;
  for (std::string_view name : Split(AuthField(auth, "SignedHeaders"), ';')) {
    for (const auto& [k, v] : request.headers) {
      // Header names match without regard to case. The views are not null-terminated, so equal
      // lengths are required first and bound the comparison.
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
        signed_headers.emplace_back(k, v);
      }
    }
  }
  const std::string path = PercentDecode(request.Path());
  const outbound::SigV4Signature want =
      outbound::SignV4(outbound::SigV4Request{.method = request.method,
                                              .path = path,
                                              .query = query,
                                              .headers = signed_headers,
                                              .payload_hash = payload_hash},
                       outbound::SigV4Credentials{.access_key = access_key_,
                                                  .secret_key = secret_key_,
                                                  .region = kRegion,
                                                  .service = kService},
                       amz_date);
  // A matching signature is not enough: the signed header list must also contain "host".
  if (want.signed_headers.find("host") == std::string::npos ||
      AuthField(auth, "Signature") != want.signature) {
    return refuse("SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you "
                  "provided. Check your key and signing method.");
  }

  const auto bucket = QueryValue(query, "bucket");
  // This comes before the route is looked at, so an unknown call without a bucket gets 400, not
  // 404.
  if (!bucket || bucket->empty()) {
    return JsonError(400, "XMinioInvalidBucketName", "Bucket name is required.");
  }
  if (request.method == "PUT" && path == kSetQuota) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return JsonError(400, "XMinioAdminInvalidArgument", "Invalid body.");
    Quota q;
    q.bytes = body.value("size", int64_t{0});
    // "size" takes precedence and "quota" is used when it is absent or 0: {"quota": 1024,
    // "quotatype": "hard"} stores 1024.
    if (q.bytes == 0) q.bytes = body.value("quota", int64_t{0});
    q.type = body.value("quotatype", std::string());
    if (q.type != "hard") {
      return JsonError(400, "XMinioAdminInvalidArgument", "Invalid quota type.");
    }
    std::lock_guard lock(mu_);
    // Replaces any earlier quota. A quota of 0 is stored as an entry too, so a later GET answers
    // 200 with 0 instead of 404.
    quotas_[*bucket] = q;
    return Reply{.status = 200};
  }
  if (request.method == "GET" && path == kGetQuota) {
    const auto q = quota(*bucket);
    if (!q) return JsonError(404, "XMinioAdminNoSuchQuotaConfiguration", "No quota config.");
    // The one stored number goes out under both names, so a client may read either.
    nlohmann::json body = {{"quota", q->bytes},
                           {"size", q->bytes},
                           {"rate", 0},
                           {"requests", 0},
                           {"quotatype", q->type}};
    return Reply{
        .status = 200, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
  }
  // A known path with the wrong method also ends here.
  return JsonError(404, "XMinioAdminAPINotFound", "No such admin API.");
}

}  // namespace keelbox::fakes
