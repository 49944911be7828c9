#pragma once

// The edits of the storage daemon's JSON configuration as pure functions: the file's current
// text and the daemon's values in, the new text out. The file is parsed into a tree, the
// daemon's entries are replaced and the whole tree is encoded again, so entries the daemon
// does not own survive.
//
// Encoding: the keys of every object in ascending byte order, the given indentation per
// level, "key": value, no newline at the end. Numbers read from the file are carried as
// floating values and written back without a fraction when whole (107374182400, 1.5, 1e+21,
// 1e-7); numbers the daemon sets are written as integers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace keelbox::daemon_conf {

// Where an edit stopped; the file must then stay as it was.
enum class EditStage {
  kParse,      // the text is not JSON, or its top level is not an object
  kStructure,  // an entry the edit works in is missing or of another type
  kEncode,     // the new tree cannot be written as JSON (a text that is not UTF-8)
};

struct EditError {
  EditStage stage = EditStage::kParse;
  std::string message;
};

template <class T>
using EditResult = std::expected<T, EditError>;

// "auth"."owner", "auth"."share" and "auth"."share1": {"id", "key"} and, when key_path is not
// empty, "keyPath".
struct MpdKeyEntry {
  std::string id;
  std::string key;
  std::string key_path;
};

// One element of "miners".
struct MpdMiner {
  std::string id;
  std::string protocol;
  std::string path;  // the bucket
  std::string addr;
  int64_t size = 0;  // bytes
  std::string access_key;
  std::string secret_key;
  bool auto_encrypt = false;
};

// One element of "minerConfig"."trusted".
struct MpdTrusted {
  std::string id;
  std::string addr;
};

// The "server" object.
struct MpdServer {
  std::string repo_path;
  std::string api_addr;
  std::string http_addr;
  std::string api_proxy_addr;
  bool verfiy_token = false;  // spelled so in the file
  std::string cyfs_addr;
  std::string ipfs_addr;
  bool support_tls = false;
  bool enable_cache = false;
  std::string cache_size;
  std::string cache_name;
  std::string cache_max_object_size;
  std::string w_stream_url;
  std::string socket_server;
  std::string downloads_path;
  std::string device_type;  // empty: no "deviceType"
};

// The "ipfs" object.
struct MpdIpfs {
  std::string node_path;
  std::string storage_max;
};

// Every entry the full rewrite sets.
struct MpdOwnedEntries {
  MpdKeyEntry owner;
  MpdKeyEntry share;
  MpdKeyEntry share1;
  std::string mount_path;  // "fs"."mountPath"
  std::string db_path;     // "db"."path"
  std::vector<MpdMiner> miners;
  std::vector<MpdTrusted> trusted;
  MpdServer server;
  MpdIpfs ipfs;
  std::vector<std::string> clouds;  // "cloud"."clouds"
};

// A peer of "wireguard"."knownPeers".
struct OverlayPeer {
  std::string peer_id;
  std::string ip;  // overlay endpoint, "10.100.100.100:4789"
  std::string pubkey;
  std::vector<std::string> allow_ips;
};

// The "wireguard" object.
struct WireguardConfig {
  bool enable = false;
  std::string iface_name;
  std::string ipv4;
  int64_t port = 0;
  std::vector<OverlayPeer> known_peers;
  std::string head_ctrl;
  std::string head_token;
  std::string head_topic;
  std::string head_broker;
  std::string head_mq_admin;
  std::string head_mq_passwd;
};

// The full rewrite. "auth", "fs" and "db" must be objects already: in "auth" the three key
// entries are replaced and other members stay; "fs"."mountPath" and "db"."path" are set;
// "miners", "minerConfig", "server", "ipfs" and "cloud" are replaced whole. Four spaces.
EditResult<std::string> EditMpdConf(std::string_view current, const MpdOwnedEntries& entries);

// Miner sizes. "miners" must be an array of objects. When it is not empty and
// first_miner_size is above 0, the first miner's "size" becomes first_miner_size; then the
// first miner whose "path" is the text `bucket` gets "size" = bucket_size. "ipfs" is replaced
// by `ipfs`. Four spaces.
EditResult<std::string> EditMinerSizes(std::string_view current, int64_t first_miner_size,
                                       int64_t bucket_size, std::string_view bucket,
                                       const MpdIpfs& ipfs);

// Replaces "wireguard". Two spaces.
EditResult<std::string> EditWireguard(std::string_view current, const WireguardConfig& wireguard);

// Sets "auth"."share"."key" and "keyPath"; other members of "share" stay. "auth" and
// "auth"."share" must be objects. Two spaces.
EditResult<std::string> EditShareKey(std::string_view current, std::string_view pubkey,
                                     std::string_view key_path);

// One element of "apps": an app the storage daemon reaches, with its optional credentials
// ("auth"; an empty text is left out).
struct MpdAppEntry {
  std::string app_name;
  std::string addr;
  std::string access_key;     // secret
  std::string secret_key;     // secret
  std::string session_token;  // secret
};

// The elements of "apps" (none when it is not an array; elements that are not objects are
// skipped).
EditResult<std::vector<MpdAppEntry>> MpdAppsOf(std::string_view current);

// Merges entries into "apps": an element of the same "app_name" gets the new "addr", else a new
// element is appended. "aria2" with a session token gets "auth" = {"sessionToken"};
// "qbittorrent", "zorvi_ai_lite" and "chat" with an access or secret key get "auth" =
// {"accessKey", "secretKey"}; other elements keep their "auth". Four spaces.
EditResult<std::string> EditMpdApps(std::string_view current,
                                    const std::vector<MpdAppEntry>& entries);

// Sets "apps" to exactly these entries, each with its "auth" (an empty object without
// credentials). Four spaces.
EditResult<std::string> ReplaceMpdApps(std::string_view current,
                                       const std::vector<MpdAppEntry>& entries);

}  // namespace keelbox::daemon_conf
