#include "outbound/s3_quota.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <string>

#include "core/log.h"
#include "outbound/sigv4.h"

namespace keelbox::outbound {

namespace {

constexpr std::string_view kSetQuotaPath = "/minio/admin/v3/set-bucket-quota";
constexpr std::string_view kGetQuotaPath = "/minio/admin/v3/get-bucket-quota";
constexpr std::chrono::milliseconds kRequestTimeout{10000};
// Longest part of an error answer kept in the error text.
constexpr size_t kMaxErrorBody = 512;

// The admin endpoint as given to a client: "host" or "host:port", nothing else.
Status CheckEndpoint(std::string_view endpoint, std::string_view access_key,
                     std::string_view secret_key) {
  if (endpoint.empty()) return Fail(ErrorKind::kInvalidArgument, "S3 admin endpoint is empty");
  if (endpoint.find_first_of("/?#@ \t\r\n\\") != std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument,
                "S3 admin endpoint must be host or host:port, without scheme or path");
  }
  if (access_key.empty() || secret_key.empty()) {
    return Fail(ErrorKind::kInvalidArgument, "S3 admin access key and secret key are required");
  }
  return {};
}

// One signed admin call; an answer other than 2xx is an error with its status and text.
Result<std::string> AdminCall(core::HttpClient& http, core::Clock& clock,
                              const SigV4Credentials& credentials, std::string_view endpoint,
                              bool use_tls, std::string_view method, std::string_view path,
                              std::string_view bucket, std::string body) {
  const QueryParams query = {{"bucket", std::string(bucket)}};
  core::HttpRequest request;
  request.method = std::string(method);
  request.url.append(use_tls ? "https://" : "http://").append(endpoint).append(path);
  request.url.append("?").append(CanonicalQuery(query));
  request.headers =
      SignedRequestHeaders(credentials, method, endpoint, path, query, body, clock.Now());
  // The Host header is signed as the endpoint is written, default port included.
  request.headers.emplace_back("Host", std::string(endpoint));
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  auto response = http.Do(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    std::string text =
        request.method + " " + std::string(path) + " answered " + std::to_string(response->status);
    if (!response->body.empty()) {
      text += ": ";
      text.append(response->body, 0, kMaxErrorBody);
    }
    return Fail(ErrorKind::kUnavailable, std::move(text));
  }
  return std::move(response->body);
}

// Whole GiB in bytes: 0 for text that is not a decimal integer, is negative or does not fit.
int64_t GibToBytes(std::string_view space) {
  int64_t gib = 0;
  const auto [end, ec] = std::from_chars(space.data(), space.data() + space.size(), gib);
  if (ec != std::errc() || end != space.data() + space.size() || gib < 0 ||
      gib > (std::numeric_limits<int64_t>::max() >> 30)) {
    return 0;
  }
  return gib << 30;
}

}  // namespace

Status SetQuota(core::HttpClient& http, core::Clock& clock, std::string_view endpoint,
                std::string_view access_key, std::string_view secret_key, bool use_tls,
                std::string_view space, std::string_view bucket) {
  return SetQuotaBytes(http, clock, endpoint, access_key, secret_key, use_tls, GibToBytes(space),
                       bucket);
}

Status SetQuotaBytes(core::HttpClient& http, core::Clock& clock, std::string_view endpoint,
                     std::string_view access_key, std::string_view secret_key, bool use_tls,
                     int64_t bytes, std::string_view bucket) {
  if (auto ok = CheckEndpoint(endpoint, access_key, secret_key); !ok) {
    log::Error("madmClnt error is", ok.error());
    return ok;
  }
  const SigV4Credentials credentials{.access_key = access_key, .secret_key = secret_key};
  if (bytes < 0) bytes = 0;
  // "size" is what current servers read, "quota" what older ones did.
  const std::string n = std::to_string(bytes);
  std::string body = R"({"quota":)" + n + R"(,"size":)" + n + R"(,"quotatype":"hard"})";
  auto set = AdminCall(http, clock, credentials, endpoint, use_tls, "PUT", kSetQuotaPath, bucket,
                       std::move(body));
  if (!set) {
    log::Error("set quota error is", set.error());
    return std::unexpected(std::move(set.error()));
  }
  auto quota =
      AdminCall(http, clock, credentials, endpoint, use_tls, "GET", kGetQuotaPath, bucket, {});
  if (!quota) {
    // The quota is in place; only the read-back failed.
    log::Warn("get quota error is", quota.error());
    return {};
  }
  log::Info("bucketQuota is ", *quota);
  return {};
}

}  // namespace keelbox::outbound
