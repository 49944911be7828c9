#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::core {

// The database connection of the server configuration.
struct DataSourceConfig {
  std::string driver_name;  // "mysql" or "sqlite3"
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::string charset;
  std::string loc;
};

// The server configuration, "application.<ENV>.yml".
struct ServerConfig {
  int64_t port = 0;
  std::string salt;
  DataSourceConfig datasource;
};

// Reads the whole file at `path` and decodes it as the device configuration with the
// Protocol Buffers JSON mapping: unknown keys are ignored, a known key of the wrong JSON type
// is an error.
Result<std::unique_ptr<proto::ZConfig>> ParseCfgConfig(const std::string& path);

// Whether the device configuration runs the daemon in test mode (deploy.mode "test"): the token
// checks of the device and cloud routes let every request through, the device counts as a
// staking device and the installer package is taken from deploy.packagePath.
bool IsTestMode(const proto::ZConfig& zconfig);

// Decodes a device configuration from JSON text.
Result<std::unique_ptr<proto::ZConfig>> ParseCfgConfigText(const std::string& json);

// The server configuration file name for the environment: "application.<ENV>.yml", with ENV
// as the settings read it ("local" when unset).
std::string ServerConfigFileName(const EnvSettings& env);

// Loads the server configuration into `out`. A missing dbConfig section prints "DbConfig is nil"
// and leaves `out` alone. An unreadable or unparsable file is returned as an error (start-up stops
// on it); a field that does not map is logged and the rest is kept.
Status InitConfig(const proto::ZConfig* zconfig, const Paths& paths, const EnvSettings& env,
                  ServerConfig& out);

// Maps YAML text onto `out` (keys compared without regard to case). Returns the first mapping
// error; the fields that could be mapped keep their values.
Status MapServerConfig(const std::string& yaml_text, ServerConfig& out);

}  // namespace keelbox::core
