#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace keelbox::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::string body{};
  // Limit on the whole exchange (connect, send, wait, read); zero means none.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};  // of the final response when redirects were followed
  std::string body{};

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const;
};

// Outbound HTTP. Any answer from the peer, whatever its status, is a response; an error is a
// failure of the transport itself (no connection, time limit, broken exchange) and has the
// kind ErrorKind::kUnavailable.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// Refuses every exchange with a transport error (kUnavailable), without touching the network:
// for runs that must make no outbound calls, such as tests of start-up.
class OfflineHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& request) override;
};

// HttpClient over libcurl. Safe for use from many threads at once: each exchange takes an easy
// handle from a small pool and gives it back afterwards, so connections to the same peer stay
// open and are reused (keep-alive).
//
// Redirects (301, 302, 303, 307, 308) are followed only by requests that send no body (GET,
// HEAD, a bodiless DELETE: everything but POST, PUT, PATCH and requests with a body), only
// while the target keeps the origin of the request URL (scheme, host and port), and at most 10
// times; the method and headers stay as they are. Any other redirect answer is the response
// itself, with its status and Location header: a body, and with it the signed headers and tokens
// the caller put on the request, never goes to a server the caller did not name.
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    // Handles kept for reuse while idle; more are made when more exchanges run at once.
    size_t max_idle_handles = 8;
    // Limit on making the connection, within the request's own limit.
    std::chrono::milliseconds connect_timeout{10000};
    // Idle connections older than this are not reused.
    std::chrono::seconds max_idle_connection_age{90};
    // Largest response body accepted; a larger one is a transport error.
    size_t max_body_bytes = 64u << 20;
    // CA file for TLS peers; empty uses the system anchors.
    std::string ca_file{};
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbox::core
