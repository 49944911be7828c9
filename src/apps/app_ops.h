#pragma once

// Small helpers around the optional apps: the Samba app's environment file and sessions, a
// container's run state, whether a package server answers, and free TCP ports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/error.h"
#include "core/http_client.h"

namespace keelbox::apps {

// The Samba app's environment file.
inline constexpr std::string_view kSambaEnvFile = "/opt/smbt_install/.env";

// The value of `variable` in an environment file ("NAME=value" lines; the first line that
// begins with "NAME=" counts). QUOTA_SIZE comes back in GB (the stored figure divided by 954,
// rounded down; an error when it is not a number), SAMBA_PATH as its last path element. No such
// line: an empty value. `file` is a real path.
Result<std::string> GetSambaEnv(const std::string& file, std::string_view variable);

// One session of the Samba share.
struct SambaConnection {
  std::string pid, username, group, machine, ip, protocol, encryption, signing, service,
      connected_at;
};

// The sessions in the output of "smbstatus", in the order met.
std::vector<SambaConnection> ParseSambaStatus(std::string_view output);

// "docker" "exec" "smbt" "smbstatus", parsed.
Result<std::vector<SambaConnection>> GetSambaStatus(core::CommandRunner& runner);

// Whether the container `name` runs: the lines of "docker ps -a" that mention it, "Up" in one
// of them. No such line is an error.
Result<bool> CheckServiceStatus(core::CommandRunner& runner, std::string_view name);

// Whether a HEAD of `url` answers 200 within 5 seconds.
bool ValidatePackagePath(core::HttpClient& http, std::string_view url);

// Whether a TCP listener on `port` (all interfaces) cannot be opened.
bool IsPortInUse(int64_t port);

// A free port from 1024 to 65535, five random tries (the port is no secret); 0 when none.
int64_t GetPort(core::Clock& clock);

}  // namespace keelbox::apps
