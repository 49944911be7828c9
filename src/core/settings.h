#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace keelbox::core {

// Settings of the daemon that live in neither configuration file: the secrets and the
// addresses of outside services, read from KEELBOX_* environment variables, and ENV.
struct EnvSettings {
  // ENV: names the server configuration, "application.<env_name>.yml". "local" when ENV is
  // unset; a set value is taken as it is, also when empty.
  std::string env_name = "local";

  // Secrets; never logged.
  std::string local_token_key;      // KEELBOX_LOCAL_TOKEN_KEY, 64 characters
  std::string user_token_key;       // KEELBOX_USER_TOKEN_KEY, 64 characters
  std::string platform_sign_token;  // KEELBOX_PLATFORM_SIGN_TOKEN, 16 characters
  std::string pool_sign_token;      // KEELBOX_POOL_SIGN_TOKEN, 16 characters
  std::string wifi_key;             // KEELBOX_WIFI_KEY decoded: 16 bytes
  std::string admin_token_prefix;   // KEELBOX_ADMIN_TOKEN_PREFIX, 11 upper-case characters
  std::string redis_password;       // KEELBOX_REDIS_PASSWORD, optional: empty sends no AUTH

  std::string mac_prefix;                     // KEELBOX_MAC_PREFIX, empty or 13 characters
  std::vector<std::string> trusted_internal;  // KEELBOX_TRUSTED_INTERNAL, addresses or CIDRs
  std::string redis_addr = "127.0.0.1:6379";  // KEELBOX_REDIS_ADDR, host:port[/db]
  std::string worker_tag = "keelbox_worker";  // KEELBOX_WORKER_TAG, the task worker's name
  std::string package_info_url;               // KEELBOX_PACKAGE_INFO_URL
  std::string template_url;                   // KEELBOX_TEMPLATE_URL
  std::string hc_directory_url;               // KEELBOX_HC_DIRECTORY_URL
  std::string storage_ca_file;                // KEELBOX_STORAGE_CA_FILE
  std::string mqtt_ca_file;  // KEELBOX_MQTT_CA_FILE, for ssl:// brokers; empty: system anchors
  // KEELBOX_LOG_MAX_MB: cap of the daemon's log files together, in MiB (whole number >= 1).
  uint64_t log_max_bytes = uint64_t{256} << 20;

  // Deployment values written into the storage stack's configuration files.
  std::vector<std::string> cloud_multiaddrs;  // KEELBOX_CLOUD_MULTIADDRS, comma-separated
  std::string overlay_peer1_id;               // KEELBOX_OVERLAY_PEER1_ID, libp2p peer id
  std::string overlay_peer1_pubkey;           // KEELBOX_OVERLAY_PEER1_PUBKEY, WireGuard key
  std::string overlay_peer2_id;               // KEELBOX_OVERLAY_PEER2_ID
  std::string overlay_peer2_pubkey;           // KEELBOX_OVERLAY_PEER2_PUBKEY
  std::string cbs_gateway_host;               // KEELBOX_CBS_GATEWAY_HOST, host name only

  // HOME of the daemon's environment, empty when unset: the key store, the Samba settings in
  // ".bashrc" and the wallet key path given to the storage daemon live under it.
  std::string home;
};

// Reads the settings through `getenv` (injectable for tests). The first missing or malformed
// setting is returned as one line naming the variable and the form it must have.
using GetEnvFn = const char* (*)(const char*);
Result<EnvSettings> LoadEnvSettings(GetEnvFn getenv_fn = nullptr);

}  // namespace keelbox::core
