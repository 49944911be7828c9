#pragma once

// The apps that the storage daemon reaches: the "apps" array of its JSON configuration
// (mpdSerJson.path). Edits hold the file's lock (daemon_conf::ConfFiles) from the read to the
// rename and back the file up first. Log lines name the entries, never their credentials.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "daemon_conf/conf_files.h"
#include "daemon_conf/mpd_json.h"

namespace keelbox::apps {

// The AI assistant's entry.
inline constexpr std::string_view kChatAppName = "chat";
inline constexpr std::string_view kChatAppAddr = "http://127.0.0.1:9009";
inline constexpr std::string_view kChatAccessKey = "apiUser";
inline constexpr std::string_view kAria2Addr = "http://127.0.0.1:6800/jsonrpc";

// Registers an app: "aria2" (session token `secret`), "qbittorrent" (`address`, `user`,
// `password`) or "zorvi_ai_lite" (as "chat", secret key `secret`); other names register
// nothing. True when registered, or when the daemon's configuration does not exist.
bool UpdateAppConf(const daemon_conf::ConfFiles& deps, std::string_view secret,
                   std::string_view name, std::string_view password, std::string_view user,
                   std::string_view address);

// Registers a built-in app the way the deployment does: "aria2" with the device's drawn RPC
// secret (drawn and stored on first use), the others as UpdateAppConf. False when the secret
// cannot be read or the app could not be registered.
bool RegisterApp(const daemon_conf::ConfFiles& deps, std::string_view name, std::string_view user,
                 std::string_view password, std::string_view address);

// Merges entries into "apps" of `source`, written to `target` (each empty = mpdSerJson.path).
Status UpdateMpdAppConf(const daemon_conf::ConfFiles& deps, std::string_view source,
                        std::string_view target,
                        const std::vector<daemon_conf::MpdAppEntry>& entries);

// Sets "apps" of `source` to exactly `entries`, written to `target`.
Status UpdateMpdAllAppConf(const daemon_conf::ConfFiles& deps, std::string_view source,
                           std::string_view target,
                           const std::vector<daemon_conf::MpdAppEntry>& entries);

// The entries of an appliance file.
Result<std::vector<daemon_conf::MpdAppEntry>> GetAppsFromMpdConf(const daemon_conf::ConfFiles& deps,
                                                                 std::string_view file);

// Removes the app's entry; the others keep only the credentials of their kind. True when done,
// or when the daemon's configuration does not exist.
bool DeleteAppConf(const daemon_conf::ConfFiles& deps, std::string_view name);

}  // namespace keelbox::apps
