/*
 * Builds the daemon's settings from environment variables and stops at the first bad one. The
 * required secrets are checked for presence and exact length, then the token prefix for its
 * letters, and the Wi-Fi key is decoded; the optional settings follow. Variables are read through
 * the injected lookup function, and errors name the variable and its form but not its value, which
 * keeps secrets out of messages.
 */
#include "core/settings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace keelbox::core {
namespace {

// True for an empty text as well, so the length has to be checked separately. The cast matters
// because isupper is undefined for negative char values.
bool AllUpper(std::string_view s) {
  for (char c : s) {
    if (!std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, so test for a negative result before combining two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Items are trimmed and empty ones dropped: " a, ,b," gives "a" and "b", and an empty text gives
// an empty list.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view item = text.substr(i, j - i);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
      item.remove_prefix(1);
    }
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) {
      item.remove_suffix(1);
    }
    if (!item.empty()) out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<EnvSettings> LoadEnvSettings(GetEnvFn getenv_fn) {
  if (getenv_fn == nullptr) getenv_fn = [](const char* n) -> const char* { return std::getenv(n); };
  // Makes unset and empty look the same. ENV and KEELBOX_TRUSTED_INTERNAL need the difference and
  // therefore call getenv_fn directly.
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv_fn(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  auto invalid = [](const char* name, const char* form, bool missing) {
    return Fail(ErrorKind::kInvalidArgument,
                std::string(missing ? "missing required setting " : "invalid setting ") + name +
                    ": it must be " + form);
  };

  EnvSettings s;
  if (const char* env = getenv_fn("ENV")) s.env_name = env;
  // Each row points at its field in `s`, so the loop below fills the settings in place. Lengths
  // count bytes.
  struct Required {
    const char* name;
    size_t length;
    const char* form;
    std::string* target;
  } required[] = {
      {"KEELBOX_LOCAL_TOKEN_KEY", 64, "the local-token key, a text of 64 characters",
       &s.local_token_key},
      {"KEELBOX_USER_TOKEN_KEY", 64, "the user-token key, a text of 64 characters",
       &s.user_token_key},
      {"KEELBOX_PLATFORM_SIGN_TOKEN", 16,
       "the management-platform signing token, a text of 16 characters", &s.platform_sign_token},
      {"KEELBOX_POOL_SIGN_TOKEN", 16, "the mining-pool signing token, a text of 16 characters",
       &s.pool_sign_token},
      {"KEELBOX_WIFI_KEY", 32, "the Wi-Fi key, 32 hexadecimal digits (16 bytes)", &s.wifi_key},
      {"KEELBOX_ADMIN_TOKEN_PREFIX", 11,
       "the storage daemon admin token prefix, 11 upper-case letters", &s.admin_token_prefix},
  };
  for (const Required& r : required) {
    std::string v = get(r.name);
    if (v.empty()) return invalid(r.name, r.form, true);
    if (v.size() != r.length) return invalid(r.name, r.form, false);
    *r.target = std::move(v);
  }
  if (!AllUpper(s.admin_token_prefix)) {
    return invalid("KEELBOX_ADMIN_TOKEN_PREFIX",
                   "the storage daemon admin token prefix, 11 upper-case letters", false);
  }
  std::string key;
  // The table has fixed the length at 32, so i + 1 stays in range and 16 bytes result. The pair
  // "4f" gives 4 * 16 + 15 = 79.
  for (size_t i = 0; i < s.wifi_key.size(); i += 2) {
    int hi = HexValue(s.wifi_key[i]);
    int lo = HexValue(s.wifi_key[i + 1]);
    if (hi < 0 || lo < 0) {
      return invalid("KEELBOX_WIFI_KEY", "the Wi-Fi key, 32 hexadecimal digits (16 bytes)", false);
    }
    key.push_back(static_cast<char>(hi * 16 + lo));
  }
  // From here on wifi_key holds raw bytes, which may include zeros, and no longer the hex text.
  s.wifi_key = std::move(key);

  s.mac_prefix = get("KEELBOX_MAC_PREFIX");
  if (!s.mac_prefix.empty() && s.mac_prefix.size() != 13) {
    return invalid("KEELBOX_MAC_PREFIX", "empty or the maker's MAC prefix of 13 characters", false);
  }
  const char* trusted = getenv_fn("KEELBOX_TRUSTED_INTERNAL");
  // The loopback default applies only when the variable is unset; set but empty, it gives an empty
  // list.
  s.trusted_internal = SplitList(trusted == nullptr ? "127.0.0.0/8,::1" : trusted);
  if (std::string v = get("KEELBOX_REDIS_ADDR"); !v.empty()) s.redis_addr = v;
  s.redis_password = get("KEELBOX_REDIS_PASSWORD");
  s.home = get("HOME");
  if (std::string v = get("KEELBOX_WORKER_TAG"); !v.empty()) s.worker_tag = v;
  s.package_info_url = get("KEELBOX_PACKAGE_INFO_URL");
  s.template_url = get("KEELBOX_TEMPLATE_URL");
  s.hc_directory_url = get("KEELBOX_HC_DIRECTORY_URL");
  s.storage_ca_file = get("KEELBOX_STORAGE_CA_FILE");
  s.mqtt_ca_file = get("KEELBOX_MQTT_CA_FILE");
  s.cloud_multiaddrs = SplitList(get("KEELBOX_CLOUD_MULTIADDRS"));
  s.overlay_peer1_id = get("KEELBOX_OVERLAY_PEER1_ID");
  s.overlay_peer1_pubkey = get("KEELBOX_OVERLAY_PEER1_PUBKEY");
  s.overlay_peer2_id = get("KEELBOX_OVERLAY_PEER2_ID");
  s.overlay_peer2_pubkey = get("KEELBOX_OVERLAY_PEER2_PUBKEY");
  s.cbs_gateway_host = get("KEELBOX_CBS_GATEWAY_HOST");
  if (std::string v = get("KEELBOX_LOG_MAX_MB"); !v.empty()) {
    uint64_t mib = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mib);
    // The check on `end` rejects trailing text such as "64MB". The upper bound keeps the shift
    // below from overflowing: 2^30 << 20 is 2^50. A value of 64 becomes 67108864 bytes.
    if (ec != std::errc() || end != v.data() + v.size() || mib == 0 || mib > (uint64_t{1} << 30)) {
      return invalid("KEELBOX_LOG_MAX_MB", "a whole number of MiB, at least 1", false);
    }
    s.log_max_bytes = mib << 20;
  }
  return s;
}

}  // namespace keelbox::core
