#pragma once

// The configuration files of the storage stack that the daemon writes and the stack's
// programs read: the storage daemon's JSON file (mpdSerJson.path), the pin service's TOML file
// (pinSerToml.path) and the CBS TOML file. Paths given here are appliance paths, resolved
// through the box's Paths. Every file is written whole through a temp file and a rename, so a
// failed edit never leaves a partial file.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "appliance/box_context.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"
#include "daemon_conf/mpd_json.h"
#include "db/db.h"

namespace keelbox::daemon_conf {

inline constexpr const char* kCbsConfigFile = "/cyfs/vood/cbs/etc/config.toml";

// The overlay address the head controller allocates to a device id.
using GetHcIpFn = std::function<Result<std::string>(std::string_view device_id)>;

// The storage daemon's configuration files as a job edits them: where they are (the box), the
// records they are filled from, and the lock of the JSON file's edits. Mining and the wallet
// carry it too, as they write the daemon's shares and keys.
struct ConfFiles {
  appliance::BoxContext
      box;     // paths, device configuration, settings, commands, clock of the backups
  db::Db& db;  // the wallet account and the head-controller record
  // Serialises the read-modify-write edits of the storage daemon's JSON file: one lock for
  // the file, owned by the App and shared by every edit in the process. Every edit of that file
  // holds it from the read to the rename. The functions here take it themselves, so they must
  // not be called with it held; the file's readers (backups) need not take it, as they always
  // see a whole file.
  std::mutex& mpd_conf_lock;
  // Asked when the head-controller record has no overlay address; empty: no address.
  GetHcIpFn get_hc_ip;
};

// The keys of the full rewrite. They go into the file and never into the log.
struct MpdKeys {
  std::string access_key;  // of all three miners
  std::string secret_key;  // of all three miners
  std::string owner_key;   // "auth"."owner"
  std::string share_key;   // "auth"."share" without a device wallet
  std::string share1_key;  // "auth"."share1"
};

// Full rewrite of the daemon's entries (see EditMpdConf) from `source` into `target` (each
// empty = mpdSerJson.path). With a device wallet and broker.enable, "auth"."share" carries the
// wallet's public key and key file instead of the share key. Read, parse and encoding failures
// are logged as Error "update mpd service conf error is :<error>", a missing "auth", "fs" or
// "db" object as Info; all are returned and leave the target as it was.
Status UpdateMpdConf(const ConfFiles& deps, std::string_view source, std::string_view target,
                     const MpdKeys& keys, int64_t first_miner_size);

// Miner sizes and the storage maximum (see EditMinerSizes) from `source` into `target` (each
// empty = mpdSerJson.path). An empty storage_max writes mpdSerJson.storageMax.
Status UpdateMpdMinerConf(const ConfFiles& deps, std::string_view source, std::string_view target,
                          int64_t first_miner_size, int64_t bucket_size,
                          std::string_view storage_max, std::string_view bucket);

// A bucket's new space: `space` in GiB (a decimal integer; 0 when it does not parse) becomes
// the bucket's size in bytes. Backs the file up first. True when the file was updated.
bool UpdateMinerConf(const ConfFiles& deps, std::string_view space, int64_t first_miner_size,
                     std::string_view storage_max, std::string_view bucket);

// The overlay network entry "wireguard" from the bound head-controller record, the overlay
// address (the record's, else get_hc_ip's) and the two built-in peers of the settings.
Status UpdateMpd(const ConfFiles& deps, std::string_view device_id);

// Replaces "wireguard" in the file at `path` (two spaces), holding `mpd_conf_lock` (see
// ConfFiles). Errors are returned as they are.
Status UpdateWireguardConfig(const core::Paths& paths, std::mutex& mpd_conf_lock,
                             std::string_view path, const WireguardConfig& wireguard);

// Hands the device wallet to the storage daemon: "auth"."share" gets "key" = pubkey and
// "keyPath" = the wallet's key file. Nothing is logged on failure; the error says which step
// failed.
Status UpdateShare(const ConfFiles& deps, std::string_view pubkey, std::string_view address);

// Rewrites the pin service's file from the configuration's pinSerToml record, with
// "device_id" = `device_id`. Keys not in the record do not survive. Failures are logged.
void UpdatePinSevToml(const ConfFiles& deps, std::string_view device_id);

// What the caller decides in the CBS file.
struct CbsUpdate {
  std::string device_id;     // empty: the file's previous value
  std::string access_token;  // empty: the file's previous value
  std::string vrel_account;  // chain account
  bool support_cyfs = false;
  bool support_ipfs = false;
};

// Rewrites the CBS file. Failures are logged.
void UpdateCbsToml(const ConfFiles& deps, const CbsUpdate& update);

// The wallet's key file as the storage daemon reads it: HOME, ".keystore", "<address>.json".
std::string WalletKeyPath(std::string_view home, std::string_view address);

// The host part of a URL ("http://[::1]:9105/x" -> "::1"); empty when the text has none or is
// not a URL.
std::string UrlHostname(std::string_view url);

}  // namespace keelbox::daemon_conf
