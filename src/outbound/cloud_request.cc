/*
 * Builds, signs, sends and decodes the requests of the cloud clients. A caller makes a body with
 * Dump, wraps it in a request, passes it to Send and reads the answer through Decode and the typed
 * getters. Nothing is kept between calls: the addresses, secrets and clock are read from CloudDeps
 * each time.
 */
#include "outbound/cloud_request.h"

#include <utility>

#include "core/clock.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/db.h"
#include "security/sign.h"
#include "zconfig.pb.h"

namespace keelbox::outbound::detail {

namespace {

constexpr std::string_view kMaskedKeys[] = {"tessel_token", "cbs_token"};
constexpr std::string_view kMask = "***";

// ObjectOf returns a reference, so its default needs static storage to stay valid after the call.
const Json& NullJson() {
  static const Json null;
  return null;
}

}  // namespace

// No separator is added, so `path` has to start with its own "/".
std::string PlatformUrl(const CloudDeps& deps, std::string_view path) {
  std::string url = deps.zconfig.deploy().zeph_platform();
  url += path;
  return url;
}

std::string DeviceCloudUrl(const CloudDeps& deps, std::string_view path) {
  std::string url = deps.zconfig.deploy().tesselip();
  url += ':';
  url += deps.zconfig.deploy().tesselport();
  url += path;
  return url;
}

std::string Timestamp(const CloudDeps& deps) {
  const auto now = deps.clock.Now().time_since_epoch();
  // The cast drops the fraction: 1700000000.9 seconds become "1700000000".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string Sign(const CloudDeps& deps, std::string_view timestamp, std::string_view device_id,
                 std::string_view sign_type) {
  return security::GetSign(timestamp, device_id, sign_type, deps.env.platform_sign_token,
                           deps.env.user_token_key);
}

core::HttpRequest PlatformPost(const CloudDeps& deps, std::string_view path,
                               std::string_view device_id, std::string body, bool inner) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = PlatformUrl(deps, path);
  req.body = std::move(body);
  // Read once, so that the signed time and the "timestamp" header are the same text; a second
  // clock reading could fall in the next second. The signature is made before the text is moved
  // into the header.
  std::string timestamp = Timestamp(deps);
  std::string signature = Sign(deps, timestamp, device_id, security::kSignTypePlatform);
  req.headers.reserve(5);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("timestamp", std::move(timestamp));
  req.headers.emplace_back("device_id", std::string(device_id));
  req.headers.emplace_back("signature", std::move(signature));
  if (inner) req.headers.emplace_back("inner", "true");
  return req;
}

Result<core::HttpResponse> Send(const CloudDeps& deps, ClientKind kind, core::HttpRequest req,
                                std::string_view prefix) {
  auto resp = deps.http.Do(kind, std::move(req));
  if (!resp) log::Error(prefix, resp.error());
  return resp;
}

std::string Dump(const Json& body) {
  // Invalid UTF-8 is replaced by U+FFFD; nlohmann's default handler would throw instead.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpMasked(const Json& body) {
  if (!body.is_object()) return Dump(body);
  // Works on a copy, since the caller still sends the original body.
  Json masked = body;
  for (std::string_view key : kMaskedKeys) {
    auto it = masked.find(key);
    // An empty token is left as it is, so the log still shows that none was set.
    if (it != masked.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = kMask;
    }
  }
  return Dump(masked);
}

Result<Json> Decode(std::string_view body) {
  try {
    return core::ParseJsonOrThrow<Json>(body);
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

std::string TextOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  // No conversion from other types: the text "true" or the number 1 reads as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

int64_t IntOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  // Fractions are cut, so a code sent as 200.0 still reads as 200. The text "200" is no number and
  // gives 0.
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

double NumberOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// The result refers into `object` and lives no longer than it does. A member of a type other than
// object is returned as it is; the getters then give their defaults for it.
const Json& ObjectOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return NullJson();
  auto it = object.find(key);
  return it != object.end() ? *it : NullJson();
}

std::string FormEscape(std::string_view text) { return db::QueryEscape(text); }

std::unexpected<Error> AnswerError(std::string message) {
  // Reports a refusal by the cloud as kUnavailable, while Decode gives kInvalidArgument for an
  // unreadable answer.
  return Fail(ErrorKind::kUnavailable, std::move(message));
}

}  // namespace keelbox::outbound::detail
