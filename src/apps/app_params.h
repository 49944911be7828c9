#pragma once

// The members of an app request's "parms" that the daemon reads, and the checks every request
// value passes before it may reach a command. The rest of "parms" is stored and ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace keelbox::apps {

// A member that is absent or not of its type stays unset here; the defaults are the caller's.
struct AppParams {
  std::optional<std::string> samba_pass;          // secret
  std::optional<std::string> samba_pass_confirm;  // secret
  std::optional<std::string> samba_path;          // one directory name below "/data/time/"
  std::optional<std::string> samba_quota_size;    // GB
  std::optional<std::string> samba_share_name;
  std::optional<std::string> qb_username;
  std::optional<std::string> qb_password;      // secret
  std::optional<std::string> open_ai_api_key;  // secret
  std::optional<bool> enable_knowledge;
  std::optional<std::string> fil_wallet_address;
  std::optional<int64_t> port;  // the whole part of a number
};

// The JSON text of "parms" read as an object; "null" (a missing "parms") is the empty object.
// Text that is not JSON, or JSON that is not an object, is an error.
Result<AppParams> ParseAppParams(std::string_view json_text);

// The JSON text of "parms" without the members "samba_pass", "samba_pass_confirm" and
// "qb_password", then with the `drawn` members set (credentials the device drew, which the
// owner may read). Text that is neither a JSON object nor null is given back as it is.
std::string ParmsWithoutSecrets(
    std::string_view json_text,
    const std::vector<std::pair<std::string_view, std::string>>& drawn = {});

// Logs Info "parms key is %s,value is %s" for each member of a "parms" JSON text; the values
// of secret members (passwords, keys, secrets, tokens) are left out.
void LogAppParams(std::string_view json_text);

// The refusal of request values that cannot go into an install: a version outside the version
// rule, a "samba_path" that is not one directory name. Empty values keep their meaning.
std::optional<std::string_view> AppValuesRefusal(std::string_view version, const AppParams& params);

}  // namespace keelbox::apps

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::apps {

// Whether `name` is in the comma-separated list software.name (blanks around names ignored).
bool IsInstallable(const proto::ZConfig& zconfig, std::string_view name);

}  // namespace keelbox::apps
