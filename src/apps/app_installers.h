#pragma once

// The command lines of the optional apps: the generic installer (a package "<name>.tar.bz2"
// unpacked into "/opt/<name>" and its "install.sh"), the special installer of "smbt",
// "qbittorrent", "zorvi_ai_lite" and "filecoin_station" (a package "<dir>_install[_<version>]
// .tar.bz2" unpacked into "/opt" and its install script called with the app's values), and the
// start and stop command. Each runs as one "/bin/bash" "-c" text without a time limit.
//
// Every value of a request that goes into a text is shell-quoted, so that no value can change
// what a command does; only the request's own command text (an app's extra command) is run as
// given. Passwords, keys and secrets never appear in a text: the command's environment carries
// them and the text names the variable, so the logged text and the daemon's command line hold
// none of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appliance/box_context.h"
#include "core/command_runner.h"
#include "core/error.h"
#include "core/paths.h"

namespace keelbox::apps {

// The environment variables that carry an app command's secrets.
inline constexpr std::string_view kAppPasswordVar = "KEELBOX_APP_PASSWORD";
inline constexpr std::string_view kAppApiKeyVar = "KEELBOX_APP_API_KEY";
inline constexpr std::string_view kAppSecretVar = "KEELBOX_APP_SECRET";

// The refusal of a Samba share directory that is not one plain directory name.
inline constexpr std::string_view kInvalidSambaPathMessage =
    "invalid samba_path: use one directory name without / \\ < > : \" | ? * or control "
    "characters, not \".\" or \"..\", under 256 bytes";

// Whether `name` is one directory name below the share root: none of / \ < > : " | ? *, no
// control character, not "." or "..", 1 to 255 bytes. Blanks, apostrophes and non-ASCII letters
// are fine ("Bob's Time Machine"). The empty text does not pass (callers that give it a meaning
// test for it first).
bool IsValidSambaPath(std::string_view name);

// The install record of the special installer.
struct NewAppInstallItem {
  bool enable_knowledge_env = false;
  std::string openai_api_key_env;  // secret
  std::string version;
  bool upgrade = false;
  bool uninstall = false;
  std::string secret;  // secret
  std::string fil_wallet_address;
  std::string name;
  bool use_cn_mirror = false;
  std::string samba_pass;          // secret
  std::string samba_pass_confirm;  // secret
  std::string samba_quota_size;    // GB
  std::string netbios;
  std::string samba_path;  // the share directory, an appliance path
  std::string samba_share_name;
  std::string qb_password;  // secret
  std::string qb_username;
  std::string deploy_type;

  // The record without its secrets, for the log.
  void FormatV(std::string& out, bool with_names) const;
};

// The run parameters of the generic installer's "install.sh": a port and, for a database, its
// password (a secret).
struct AppRunParams {
  std::optional<int64_t> port;
  std::optional<std::string> password;
};

// One run of the generic installer.
struct AppRunRequest {
  std::string download_url;  // the package base; empty: the package location of deploy_type
  std::string name;
  std::string version;
  bool upgrade = false;
  bool uninstall = false;
  AppRunParams params;
  std::string command;  // the request's own command; empty runs the package's script
  std::string deploy_type;
};

// The generic installer's command for a package base URL (the request's download URL or the
// package location, one trailing "/" removed).
core::Command AppRunCommand(const core::Paths& paths, const AppRunRequest& request,
                            std::string_view base_url);

// The special installer's command. `base_url` is the package location (one trailing "/"
// removed); `reachable` says whether it answered, else an install uses the package already
// unpacked on the device.
core::Command NewAppInstallCommand(const core::Paths& paths, const NewAppInstallItem& item,
                                   std::string_view base_url, bool reachable);

// The start or stop command: the request's own command in "/opt/<name>", else "startup.sh" for
// "start" and "shutdown.sh" for any other operation.
core::Command OperRunCommand(const core::Paths& paths, std::string_view name,
                             std::string_view operation, std::string_view command);

// Installs, upgrades or uninstalls an app with the generic installer. A failed run is returned.
Status AppRun(const appliance::BoxContext& box, const AppRunRequest& request);

// Installs, upgrades or uninstalls one of the special apps. A failed run is returned.
Status NewAppInstall(const appliance::BoxContext& box, const NewAppInstallItem& item);

// Starts or stops an app. A failed run is returned.
Status OperRun(const appliance::BoxContext& box, std::string_view name, std::string_view operation,
               std::string_view command);

}  // namespace keelbox::apps
