#pragma once

// The Samba service's two settings files: its environment file "/opt/smbt_install/.env" (lines
// NAME=value, read by docker-compose) and the invoking user's ".bashrc" (lines
// export NAME=value, sourced by bash, so values there are shell-quoted). Both are rewritten
// whole (temp file and rename). The line edits are pure functions of the text.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace keelbox::remote {

inline constexpr std::string_view kSmbtInstallDir = "/opt/smbt_install";
inline constexpr std::string_view kSmbtEnvFile = "/opt/smbt_install/.env";
inline constexpr std::string_view kSambaParentDir = "/data/time/";
inline constexpr std::string_view kSambaPathVar = "SAMBA_PATH";
inline constexpr std::string_view kSambaPassVar = "PASS";

// Replaces every line that begins with `prefix` by `line`; appends `line` when none did. Every
// line of the result ends with "\n".
std::string ReplaceOrAppendLine(std::string_view text, std::string_view prefix,
                                std::string_view line);
// Keeps the lines that do not begin with `prefix`.
std::string RemoveLinesWithPrefix(std::string_view text, std::string_view prefix);
// Keeps the lines that do not contain `needle` anywhere.
std::string RemoveLinesContaining(std::string_view text, std::string_view needle);

// The line that sets `name` to `value` in the environment file or (bashrc) in ".bashrc". The
// value gets "/data/time/" in front unless the name is "PASS".
std::string EnvLine(std::string_view name, std::string_view value);
std::string BashrcLine(std::string_view name, std::string_view value);

// Sets `name` in `file` (a path as the appliance names it, resolved through `paths`): the
// environment file when it is exactly "/opt/smbt_install/.env", otherwise a ".bashrc". A missing
// file is an error ("failed to open file: ..."). A value holding a line feed, carriage return or
// NUL is refused and changes nothing: it would add lines of its own to both files, and bash runs
// every line of ".bashrc".
Status UpdateOrAddSambaVariable(const core::Paths& paths, const std::string& file,
                                std::string_view value, std::string_view name);
// Removes the lines beginning with name + "=" from the environment-style `file`.
Status RemoveEnvVariable(const core::Paths& paths, const std::string& file, std::string_view name);
// Removes every line that mentions `name` from home + "/.bashrc"; fails without a home.
Status RemoveBashrcVariable(const core::Paths& paths, const std::string& home,
                            std::string_view name);

// The value of `name` in the environment file; for "SAMBA_PATH" only its last path element.
// Empty when the file cannot be read or has no such line.
std::string GetSambaEnv(const core::Paths& paths, const std::string& file, std::string_view name);

}  // namespace keelbox::remote
