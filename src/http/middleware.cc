#include "http/middleware.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <exception>
#include <string>

#include "core/log.h"
#include "core/time_text.h"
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
  std::string out = "[HTTP] ";
  core::AppendLocalTimeText(out, when);
  const double ms = std::chrono::duration<double, std::milli>(latency).count();
  fmt::format_to(std::back_inserter(out), " | {} | {:8.3f} ms | {} | ", status, ms, client);
  log::AppendTextEscaped(out, method);
  out += ' ';
  std::string cut;
  AppendLoggedUri(cut, uri);
  log::AppendTextEscaped(out, cut);
  out += '\n';
  return out;
}

}  // namespace keelbox::http
