/*
 * Carries settings, database records and caller values into three configuration files: one JSON
 * file and two TOML files. The JSON functions share one path: resolve the file names, take
 * mpd_conf_lock, read the text, pass it to an Edit function that returns new text, and write that
 * atomically. The lock spans read to write, because two overlapping edits would start from the
 * same text and the later write would drop the earlier change. UpdateMinerConf and UpdateMpd do
 * not lock; they reach the lock through the function they call. The two TOML functions render a
 * whole record and do not use that lock.
 */
#include "daemon_conf/conf_files.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "appliance/service_ops.h"
#include "appliance/shell.h"
#include "core/atomic_file.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "daemon_conf/toml_files.h"
#include "daemon_conf/wallet_lookup.h"
#include "zconfig.pb.h"

namespace keelbox::daemon_conf {
namespace {

constexpr const char* kMpdConfError = "update mpd service conf error is :";
constexpr const char* kPinError = "update pin service error is :";
constexpr const char* kCbsError = "update cbs toml failed :";

// The int64_t operand gives 1073741824 as a 64-bit value, so the multiplication in UpdateMinerConf
// is checked against the int64_t range.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr const char* kOverlayIface = "tessel1";
// The peer addresses in UpdateMpd spell the same port out as text, so a change here has to be made
// there too.
constexpr int64_t kOverlayPort = 4789;
// This port and the next carry their colon because they are appended directly to a host.
constexpr const char* kHeadCtrlPort = ":9105";
constexpr const char* kCbsGatewayPort = ":9093";

// The configured file when `path` is empty, resolved.
std::string MpdFile(const ConfFiles& deps, std::string_view path) {
  return deps.box.paths.Resolve(
      path.empty() ? std::string_view(deps.box.zconfig.mpdserjson().path()) : path);
}

const std::string& Home(const ConfFiles& deps) { return deps.box.env.home; }

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // std::from_chars takes a leading "-" but not a "+", so the plus is removed here. The digit test
  // then refuses a bare "+" and also "+-5", which would otherwise read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The pointer test refuses trailing text such as "10G"; the error code covers empty text and
  // figures beyond int64_t.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The stage is lost here and the kind is the same for each failure, so a caller that treats stages
// differently must look at e.stage first.
std::unexpected<Error> EditFailure(const EditError& e) {
  return Fail(ErrorKind::kInvalidArgument, e.message);
}

// Collects the values EditMpdConf writes. It may query the database for the wallet, which
// UpdateMpdConf lets happen before it takes the file lock.
MpdOwnedEntries OwnedEntries(const ConfFiles& deps, const MpdKeys& keys, int64_t first_miner_size) {
  const proto::ZConfig& z = deps.box.zconfig;
  const auto& mpd = z.mpdserjson();
  MpdOwnedEntries e;
  e.owner = {mpd.default_miner_id1(), keys.owner_key, ""};
  e.share = {mpd.default_miner_id2(), keys.share_key, ""};
  // The wallet replaces the share key only when both its address and its public key are present. A
  // failed lookup is logged and, like an incomplete wallet, leaves the share key set above. The
  // empty third field there makes KeyEntry omit "keyPath", so an earlier wallet path disappears
  // from the file.
  if (z.broker().enable()) {
    auto wallet = GetEthPubkey(deps.db);
    if (!wallet) {
      log::Warnf("read the device wallet failed: %s", wallet.error());
    } else if (!wallet->address.empty() && !wallet->pubkey.empty()) {
      e.share = {mpd.default_miner_id2(), wallet->pubkey,
                 WalletKeyPath(Home(deps), wallet->address)};
    }
  }
  e.share1 = {mpd.default_miner_id3(), keys.share1_key, ""};
  e.mount_path = mpd.mount_point();
  e.db_path = mpd.db_path();

  // The three miners share protocol, address and access keys; they differ in id, path, size and
  // encryption.
  auto miner = [&](const std::string& id, const std::string& path, int64_t size, bool encrypt) {
    return MpdMiner{id,
                    mpd.default_miner_protocol(),
                    path,
                    mpd.default_miner_addr(),
                    size,
                    keys.access_key,
                    keys.secret_key,
                    encrypt};
  };
  // The first miner alone takes its size from the caller and can have encryption on, which follows
  // the vault setting. The order matters: EditMinerSizes later treats element 0 as the first
  // miner.
  e.miners = {
      miner(mpd.default_miner_id1(), mpd.default_miner_path1(), first_miner_size,
            z.deploy().is_vault()),
      miner(mpd.default_miner_id2(), mpd.default_miner_path2(), mpd.default_miner_size(), false),
      miner(mpd.default_miner_id3(), mpd.default_miner_path3(), mpd.default_miner_size(), false)};
  e.trusted = {{z.space().self_id(), mpd.default_miner_addr()},
               {z.space().rent_id(), mpd.default_miner_addr()},
               {z.space().rent2_id(), mpd.default_miner_addr()}};

  MpdServer& s = e.server;
  s.repo_path = mpd.db_path();
  s.api_addr = mpd.apiaddr();
  s.http_addr = mpd.httpaddr();
  s.api_proxy_addr = mpd.apiproxyaddr();
  s.verfiy_token = mpd.verfiytoken();
  s.cyfs_addr = mpd.cyfsaddr();
  s.ipfs_addr = mpd.ipfsaddr();
  s.support_tls = mpd.supporttls();
  s.enable_cache = mpd.enablecache();
  s.cache_size = mpd.cachesize();
  s.cache_name = mpd.cachename();
  s.cache_max_object_size = mpd.cachemaxobjectsize();
  s.w_stream_url = mpd.wstreamurl();
  s.socket_server = mpd.socketserver();
  s.downloads_path = mpd.downloadspath();
  const std::string& device_type = z.deploy().device_type();
  // Both spellings are written as "crest". For other types the field is left alone, and Server
  // omits "deviceType" when it is empty.
  if (device_type == "crestio" || device_type == "crest") s.device_type = "crest";

  e.ipfs = {mpd.ipfsnodepath(), mpd.storagemax()};
  e.clouds = deps.box.env.cloud_multiaddrs;
  return e;
}

// ---- URL host ----

bool ValidOptionalPort(std::string_view port) {
  // No port at all is accepted, and so is a lone ":", because the loop then has nothing to refuse.
  // Only digits are checked, not the range, so ":99999" passes.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decides which bytes may stand in the host part. Brackets and the colon are included because
// UrlHostname checks the host together with its brackets and port. "%" is not in the set, so a
// percent-escaped host is refused; bytes from 0x80 up pass without a UTF-8 check.
bool HostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

}  // namespace

// OwnedEntries and UpdateShare both build the path here, so a full rewrite and a wallet update
// name the same key file. The address is used as given.
std::string WalletKeyPath(std::string_view home, std::string_view address) {
  return core::JoinPath(core::JoinPath(home, ".keystore"), std::string(address) + ".json");
}

std::string UrlHostname(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
  }
  // The fragment goes first, so that a ":", "?" or "@" inside it cannot be mistaken for a
  // separator.
  url = url.substr(0, url.find('#'));

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":".
  bool has_scheme = false;
  // A character that cannot belong to a scheme ends the search with has_scheme still false, which
  // is how "//host/x" gets through to the authority step.
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "";  // missing scheme
      has_scheme = true;
      url.remove_prefix(i + 1);
    }
    break;
  }
  url = url.substr(0, url.find('?'));
  if (!url.starts_with("//")) {
    // No authority. Without a scheme a colon in the first segment is not a URL either way.
    return "";
  }
  if (!has_scheme && url.starts_with("///")) return "";
  std::string_view host = url.substr(2);
  host = host.substr(0, host.find('/'));
  // The last "@" is the separator, so an "@" inside the user info does not end up in the host.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }

  std::string_view name;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. In "[::1]:9105" the bracket is at index 4, ":9105" is the port, and the three
  // characters from index 1 give "::1".
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) return "";
    name = host.substr(1, close - 1);
  } else {
    // Without a colon, rfind returns npos and substr(0, npos) below keeps the whole host.
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) return "";
    name = host.substr(0, colon);
  }
  for (char c : host) {
    if (!HostChar(c)) return "";
  }
  return std::string(name);
}

// The entries are built before the lock is taken, and the text is read after it. When source and
// target differ, the source is only read and the target is replaced by the edited copy.
Status UpdateMpdConf(const ConfFiles& deps, std::string_view source, std::string_view target,
                     const MpdKeys& keys, int64_t first_miner_size) {
  const std::string from = MpdFile(deps, source);
  const std::string to = MpdFile(deps, target);
  const MpdOwnedEntries entries = OwnedEntries(deps, keys, first_miner_size);

  std::lock_guard lock(deps.mpd_conf_lock);
  auto text = core::ReadFile(from);
  if (!text) {
    log::Error(kMpdConfError, text.error());
    return std::unexpected(text.error());
  }
  auto edited = EditMpdConf(*text, entries);
  if (!edited) {
    // A missing section is logged without the error prefix, as information, while parse and
    // encoding failures are errors. The caller gets a failure in either case.
    if (edited.error().stage == EditStage::kStructure) {
      log::Info(edited.error().message);
    } else {
      log::Error(kMpdConfError, edited.error().message);
    }
    return EditFailure(edited.error());
  }
  Status written = core::WriteSecretFileAtomic(to, *edited);
  log::Info("Update mpd config successful");
  return written;
}

// Changes sizes and the "ipfs" entry, leaving keys and other sections as the source has them. A
// structure failure is returned without a log line, so the caller has to report it if it matters.
Status UpdateMpdMinerConf(const ConfFiles& deps, std::string_view source, std::string_view target,
                          int64_t first_miner_size, int64_t bucket_size,
                          std::string_view storage_max, std::string_view bucket) {
  const auto& mpd = deps.box.zconfig.mpdserjson();
  const std::string from = MpdFile(deps, source);
  const std::string to = MpdFile(deps, target);
  const MpdIpfs ipfs{mpd.ipfsnodepath(),
                     storage_max.empty() ? mpd.storagemax() : std::string(storage_max)};

  std::lock_guard lock(deps.mpd_conf_lock);
  auto text = core::ReadFile(from);
  if (!text) {
    log::Error(kMpdConfError, text.error());
    return std::unexpected(text.error());
  }
  auto edited = EditMinerSizes(*text, first_miner_size, bucket_size, bucket, ipfs);
  if (!edited) {
    if (edited.error().stage != EditStage::kStructure) {
      log::Error(kMpdConfError, edited.error().message);
    }
    return EditFailure(edited.error());
  }
  return core::WriteSecretFileAtomic(to, *edited);
}

bool UpdateMinerConf(const ConfFiles& deps, std::string_view space, int64_t first_miner_size,
                     std::string_view storage_max, std::string_view bucket) {
  // A figure too large for a byte count counts as one that does not parse.
  int64_t bucket_size = 0;
  // "100" becomes 107374182400. The builtin stores the wrapped product even when it reports
  // overflow, so the value has to be reset: "8589934592" would be 2^63 bytes and ends as 0.
  if (auto gib = ParseDecimal(space); gib && __builtin_mul_overflow(*gib, kGiB, &bucket_size)) {
    bucket_size = 0;
  }
  log::Infof("defaultSpace is %d,space is %s", first_miner_size, space);
  const std::string& path = deps.box.zconfig.mpdserjson().path();
  // Has to come before the edit, or the backup would already hold the new sizes.
  appliance::BackUpSvc(deps.box, path);
  // Negative sizes are written as 1 byte. A first_miner_size of 0 goes through unchanged, and
  // EditMinerSizes then leaves the first miner's size as it is; a bucket_size of 0 is written as
  // 0.
  Status st = UpdateMpdMinerConf(deps, path, path, first_miner_size < 0 ? 1 : first_miner_size,
                                 bucket_size < 0 ? 1 : bucket_size, storage_max, bucket);
  return st.has_value();
}

Status UpdateMpd(const ConfFiles& deps, std::string_view device_id) {
  log::Info("Start to update mpd config");
  const proto::ZConfig& z = deps.box.zconfig;
  const core::EnvSettings& env = deps.box.env;

  db::HcEntity hc;
  bool found = false;
  // No bound record is an ordinary state and stays quiet. Other database errors are logged, but
  // the update still goes on as if no record were bound.
  if (auto row = deps.db.First<db::HcEntity>("bind = ?", {true}); row) {
    hc = std::move(*row);
    found = true;
  } else if (!row.error().Is(ErrorKind::kNotFound)) {
    log::Warnf("read the head-controller record failed: %s", row.error());
  }

  std::string overlay = hc.hc_ip_addr;
  // An empty std::function throws when called, hence the test. A failed lookup is not reported;
  // the address stays empty and the network is written as disabled.
  if (overlay.empty() && deps.get_hc_ip) {
    if (auto ip = deps.get_hc_ip(device_id); ip) overlay = std::move(*ip);
  }

  WireguardConfig wg;
  // An address alone is not enough: without a bound record the entry is still written, with
  // "enable" false.
  wg.enable = found && !overlay.empty();
  wg.iface_name = kOverlayIface;
  wg.ipv4 = overlay;
  wg.port = kOverlayPort;
  wg.known_peers = {
      {env.overlay_peer1_id,
       "10.100.100.100:4789",
       env.overlay_peer1_pubkey,
       {"10.100.100.100/32"}},
      {env.overlay_peer2_id,
       "10.100.100.101:4789",
       env.overlay_peer2_pubkey,
       {"10.100.100.101/32"}},
  };
  wg.head_ctrl = hc.hc_broker + kHeadCtrlPort;
  wg.head_token = hc.hc_token;
  wg.head_topic = hc.user_uuid;
  wg.head_broker = UrlHostname(hc.hc_broker) + ":" + z.broker().mqtt_port();

  // The callee locks mpd_conf_lock, a non-recursive mutex, so it must not be held at this point.
  if (auto st =
          UpdateWireguardConfig(deps.box.paths, deps.mpd_conf_lock, z.mpdserjson().path(), wg);
      !st) {
    log::Errorf("Failed to update Wireguard config: %v", st.error());
    return st;
  }
  log::Info("Configuration mpd updated successfully!");
  return {};
}

// Needs just the paths and the mutex, so it can be called without a ConfFiles. It logs nothing
// itself; UpdateMpd logs the failure for its own caller.
Status UpdateWireguardConfig(const core::Paths& paths, std::mutex& mpd_conf_lock,
                             std::string_view path, const WireguardConfig& wireguard) {
  const std::string file = paths.Resolve(path);
  std::lock_guard lock(mpd_conf_lock);
  auto text = core::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto edited = EditWireguard(*text, wireguard);
  if (!edited) return EditFailure(edited.error());
  return core::WriteSecretFileAtomic(file, *edited);
}

Status UpdateShare(const ConfFiles& deps, std::string_view pubkey, std::string_view address) {
  // The key itself stays out of the log.
  log::Infof("update share pubkey is %s, address is %s", pubkey.empty() ? "" : "(set)", address);
  const std::string file = MpdFile(deps, "");
  const std::string key_path = WalletKeyPath(Home(deps), address);

  std::lock_guard lock(deps.mpd_conf_lock);
  auto text = core::ReadFile(file);
  if (!text) {
    return Fail(text.error().kind, core::Sprintf("error reading config file: %v", text.error()));
  }
  auto edited = EditShareKey(*text, pubkey, key_path);
  if (!edited) {
    // The stage picks the wording, so the returned message tells unreadable JSON from a missing
    // section or text that could not be encoded.
    switch (edited.error().stage) {
      case EditStage::kParse:
        return Fail(ErrorKind::kInvalidArgument,
                    core::Sprintf("error unmarshalling JSON: %v", edited.error().message));
      case EditStage::kStructure:
        return EditFailure(edited.error());
      case EditStage::kEncode:
        return Fail(
            ErrorKind::kInvalidArgument,
            core::Sprintf("error marshalling updated config to JSON: %v", edited.error().message));
    }
  }
  if (auto st = core::WriteSecretFileAtomic(file, *edited); !st) {
    return Fail(st.error().kind,
                core::Sprintf("error writing updated config file: %v", st.error()));
  }
  return {};
}

void UpdatePinSevToml(const ConfFiles& deps, std::string_view device_id) {
  const auto& pin = deps.box.zconfig.pinsertoml();
  const std::string file = deps.box.paths.Resolve(pin.path());
  // Creates an empty file on first use, so that the read below has something to open.
  if (!core::Exists(file))
    appliance::shell::RunChecked(deps.box.runner, appliance::shell::Argv({"touch", file}));

  auto text = core::ReadFile(file);
  // The old content is only checked, and no value is taken from it. A read or parse failure is
  // therefore logged and the rewrite goes ahead, replacing a damaged file.
  Status parsed = text ? ParseToml(*text) : Status(std::unexpected(text.error()));
  if (!parsed) log::Error(kPinError, parsed.error());

  PinSerTomlFile record;
  record.device_id = std::string(device_id);
  record.owner_id = pin.owner_id();
  record.bind_address = pin.bind_address();
  record.people_id = pin.people_id();
  record.support_cyfs = pin.support_cyfs();
  record.zorvi_endpoint = pin.zorvi_endpoint();
  record.mount_point = pin.mount_point();
  record.server_tls = pin.server_tls();
  record.timeout = pin.timeout();
  auto rendered = RenderPinSerToml(record);
  if (!rendered) {
    // The old file stays as it was.
    log::Error("update pin service EncodeErr error is :", rendered.error());
    log::Info("success update pin service toml");
    return;
  }
  if (auto st = core::WriteSecretFileAtomic(file, *rendered); !st) {
    log::Error(kPinError, st.error());
    return;
  }
  log::Info("success update pin service toml");
}

void UpdateCbsToml(const ConfFiles& deps, const CbsUpdate& update) {
  const std::string file = deps.box.paths.Resolve(kCbsConfigFile);
  CbsPrevious previous;
  auto text = core::ReadFile(file);
  // Folds a read failure and a parse failure into one result, so a missing file and a malformed
  // one take the same branch.
  auto parsed = text ? ParseCbsToml(*text) : Result<CbsPrevious>(std::unexpected(text.error()));
  if (parsed) {
    previous = std::move(*parsed);
  } else {
    // The rewrite continues with a default-constructed `previous`, so there is no old device id or
    // token to fall back on.
    log::Error("check error is :", parsed.error());
  }

  CbsTomlFile record;
  record.bins = 4;
  // The old file has to be read before this point, because the new one is rendered whole from the
  // record. This value and access_token are the two that can carry over; the rest come from the
  // update, the settings or the constants here.
  record.device_id = update.device_id.empty() ? previous.device_id : update.device_id;
  record.owner_id = "123";
  record.endpoint = deps.box.env.cbs_gateway_host + kCbsGatewayPort;
  record.mount_point = "/cyfs/vood/vood_vfs";
  record.bucket_path = {"/cyfs/vood/data"};
  record.limit_size = 12;
  record.vrel_account = update.vrel_account;
  record.ipfs_client = "127.0.0.1:9010";
  record.rpc_tls_ca = "/cyfs/vood/cbs/cert/ca-cert.pem";
  record.access_token = update.access_token.empty() ? previous.access_token : update.access_token;
  record.support_cyfs = update.support_cyfs;
  record.support_ipfs = update.support_ipfs;
  record.gc_interval = 86400;
  record.server_tls = true;
  record.tls_auto = false;
  record.zone = "us";
  auto rendered = RenderCbsToml(record);
  if (!rendered) {
    // The old file stays as it was.
    log::Error(kCbsError, rendered.error());
    log::Info("success update cbs toml");
    return;
  }
  if (auto st = core::WriteSecretFileAtomic(file, *rendered); !st) {
    log::Error(kCbsError, st.error());
    return;
  }
  log::Info("success update cbs toml");
}

}  // namespace keelbox::daemon_conf
