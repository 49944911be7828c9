#include "http/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>

#include "core/log.h"
#include "core/time_text.h"
#include "http/auth.h"
#include "http/router.h"

namespace keelbox::http {

std::string RequestLogField(int status, const Request& req) {
  std::string out;
  out.reserve(64 + req.peer_address().size() + req.uri().size());
  out += "status_code:";
  out += std::to_string(status);
  out += ",client_ip:";
  out += req.peer_address();
  out += ",req_method:";
  out += req.method_name();
  out += ",req_uri:";
  out += req.uri();
  out += ",body:";
  return out;
}

Response Dispatch(const Router& router, const Authenticator& auth, Request& req) {
  StringPairs params;
  const Route* route = router.Match(req.method(), req.path(), &params);
  if (route == nullptr) return NotFound();
  req.SetParams(std::move(params));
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
  thread_local auto cached_second = std::chrono::sys_seconds::min();
  thread_local std::string cached_text;
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  if (secs != cached_second) {
    cached_text = core::LocalTimeText(secs);
    cached_second = secs;
  }
  const double ms = std::chrono::duration<double, std::milli>(latency).count();
  return fmt::format("[HTTP] {} | {} | {:8.3f} ms | {} | {} {}\n", cached_text, status, ms, client,
                     method, uri);
}

}  // namespace keelbox::http
