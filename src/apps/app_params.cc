/*
 * Turns the JSON text of an app's "parms" into typed optional values and controls what is shown or
 * passed on from it. A member of the wrong type is dropped without an error, while text that is
 * neither an object nor null fails as a whole. ParseAppParams does not check that the strings are
 * fit for a command, so a caller runs AppValuesRefusal on the result before using them. The
 * functions share no state.
 */
#include "apps/app_params.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "appliance/version_rule.h"
#include "apps/app_installers.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "zconfig.pb.h"

namespace keelbox::apps {
namespace {

using Json = nlohmann::json;

std::optional<std::string> Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Matches the words anywhere in the name, so "open_ai_api_key" and "qb_password" are both masked,
// and so would a harmless "monkey" be.
bool IsSecretKey(std::string_view key) {
  for (std::string_view word : {"pass", "key", "secret", "token"}) {
    if (key.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void LogAppParams(std::string_view json_text) {
  Json obj = core::ParseJson<Json>(json_text);
  if (!obj.is_object()) return;
  for (const auto& [key, value] : obj.items()) {
    // A string is logged without its JSON quotes, any other type as compact JSON. The replace
    // handler keeps invalid UTF-8 from throwing out of a log call.
    const std::string shown = IsSecretKey(key) ? std::string("******")
                              : value.is_string()
                                  ? value.get<std::string>()
                                  : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    log::Infof("parms key is %s,value is %s", key, shown);
  }
}

Result<AppParams> ParseAppParams(std::string_view json_text) {
  Json obj;
  try {
    obj = core::ParseJsonOrThrow<Json>(json_text);
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
  AppParams p;
  if (obj.is_null()) return p;
  if (!obj.is_object()) {
    return Fail(ErrorKind::kInvalidArgument, std::string("json: cannot unmarshal ") +
                                                 obj.type_name() +
                                                 " into Go value of type map[string]interface {}");
  }
  p.samba_pass = Text(obj, "samba_pass");
  p.samba_pass_confirm = Text(obj, "samba_pass_confirm");
  p.samba_path = Text(obj, "samba_path");
  p.samba_quota_size = Text(obj, "samba_quota_size");
  p.samba_share_name = Text(obj, "samba_share_name");
  p.qb_username = Text(obj, "qb_username");
  p.qb_password = Text(obj, "qb_password");
  p.open_ai_api_key = Text(obj, "open_ai_api_key");
  p.fil_wallet_address = Text(obj, "fil_wallet_address");
  if (auto it = obj.find("enable_knowledge"); it != obj.end() && it->is_boolean()) {
    p.enable_knowledge = it->get<bool>();
  }
  if (auto it = obj.find("port"); it != obj.end() && it->is_number()) {
    // The range is tested on the double before the cast, because casting a double that int64_t
    // cannot hold is undefined. 8090.7 becomes 8090, 70000 becomes -1.
    const double whole = std::trunc(it->get<double>());
    // A figure no port can be is kept as -1, which no listener accepts.
    p.port = whole >= 0 && whole <= 65535 ? static_cast<int64_t>(whole) : -1;
  }
  return p;
}

std::string ParmsWithoutSecrets(
    std::string_view json_text,
    const std::vector<std::pair<std::string_view, std::string>>& drawn) {
  Json obj;
  try {
    obj = core::ParseJsonOrThrow<Json>(json_text);
  } catch (const Json::exception&) {
    return std::string(json_text);
  }
  // Null becomes an object only when there is a member to add; with nothing drawn, "null" goes
  // back unchanged.
  if (obj.is_null() && !drawn.empty()) obj = Json::object();
  if (!obj.is_object()) return std::string(json_text);
  // Erasing has to come before the drawn members are set: a drawn "qb_password" then stays in the
  // text, while one from the request is gone.
  obj.erase("samba_pass");
  obj.erase("samba_pass_confirm");
  obj.erase("qb_password");
  for (const auto& [key, value] : drawn) obj[std::string(key)] = value;
  return obj.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string_view> AppValuesRefusal(std::string_view version,
                                                 const AppParams& params) {
  if (!version.empty() && !appliance::IsValidVersion(version))
    return appliance::kInvalidVersionMessage;
  if (params.samba_path && !params.samba_path->empty() && !IsValidSambaPath(*params.samba_path)) {
    return kInvalidSambaPathMessage;
  }
  return std::nullopt;
}

bool IsInstallable(const proto::ZConfig& zconfig, std::string_view name) {
  // Without this, an empty entry in the list, as in "smbt,,mysql", could make an empty name
  // installable.
  if (name.empty()) return false;
  for (std::string_view entry : core::text::Split(zconfig.software().name(), ',')) {
    if (core::text::TrimSpace(entry) == name) return true;
  }
  return false;
}

}  // namespace keelbox::apps
