#include "http/middleware.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "core/log.h"
#include "http/auth.h"
#include "http/router.h"

namespace keelbox::http {

void AppendLoggedUri(std::string& out, std::string_view uri) {
  if (uri.size() <= kMaxLoggedUriBytes) {
    out += uri;
    return;
  }
  out += uri.substr(0, kMaxLoggedUriBytes);
  out += "...(";
  out += std::to_string(uri.size());
  out += " bytes)";
}

std::string RequestLogField(int status, const Request& req) {
  std::string out;
  out.reserve(96 + req.peer_address().size() + std::min(req.uri().size(), kMaxLoggedUriBytes));
  out += "status_code:";
  out += std::to_string(status);
  out += ",client_ip:";
  out += req.peer_address();
  out += ",req_method:";
  out += req.method_name();
  out += ",req_uri:";
  AppendLoggedUri(out, req.uri());
  out += ",body:";
  return out;
}

Response Dispatch(const Route* route, const Authenticator& auth, Request& req) {
  if (route == nullptr) return NotFound();
  // Fault guard: a fault of the check or the handler becomes Fail with its text.
  try {
    if (auto refusal = auth.Check(route->auth, req)) return std::move(*refusal);
    return route->handler(req);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("unknown fault");
  }
}

void LogRequest(int status, const Request& req) {
  log::Infow("Middleware for this request", {{"http", RequestLogField(status, req)}});
}

std::string AccessLine(std::chrono::system_clock::time_point when, int status,
                       std::chrono::steady_clock::duration latency, std::string_view client,
                       std::string_view method, std::string_view uri) {
  // Local time formatting is the costly part; it changes once a second.
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[32] = {};
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  if (secs != cached_second) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
      cached_text[0] = '\0';
    }
    cached_second = secs;
  }
  const double ms = std::chrono::duration<double, std::milli>(latency).count();
  std::string out =
      fmt::format("[HTTP] {} | {} | {:8.3f} ms | {} | ", cached_text, status, ms, client);
  log::AppendTextEscaped(out, method);
  out += ' ';
  std::string cut;
  AppendLoggedUri(cut, uri);
  log::AppendTextEscaped(out, cut);
  out += '\n';
  return out;
}

}  // namespace keelbox::http
