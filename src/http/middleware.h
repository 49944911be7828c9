#pragma once

// The request road below the network layer: request log, fault guard, routing, the
// authentication check and the handler. The server adds the CORS headers and the access line.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.h"
#include "http/response.h"

namespace keelbox::http {

struct Route;
class Authenticator;

// The CORS headers put on every answer.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCorsHeaders = {{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Max-Age", "86400"},
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Credentials", "true"},
}};

// Fault guard, authentication check and handler, for one request whose route has been looked up
// (its path parameters set on `req`). No route (null) answers the plain 404.
Response Dispatch(const Route* route, const Authenticator& auth, Request& req);

// The request log line, written once the answer is known (and sent).
void LogRequest(int status, const Request& req);

// Request targets are logged up to this many bytes, then "...(<size> bytes)": a long unknown
// URI must not cost its length in every log line.
inline constexpr size_t kMaxLoggedUriBytes = 256;
// Appends `uri`, cut to kMaxLoggedUriBytes.
void AppendLoggedUri(std::string& out, std::string_view uri);

// The value of the request log's "http" field, the URI cut. The body slot stays empty: bodies
// carry passwords and tokens.
std::string RequestLogField(int status, const Request& req);

// One access line: "[HTTP] 2024-03-05 07:08:09 | 200 |    0.153 ms | 127.0.0.1 | GET /v1/ping\n",
// the URI cut and control characters of the method and URI escaped.
std::string AccessLine(std::chrono::system_clock::time_point when, int status,
                       std::chrono::steady_clock::duration latency, std::string_view client,
                       std::string_view method, std::string_view uri);

}  // namespace keelbox::http
