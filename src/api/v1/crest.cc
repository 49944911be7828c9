#include "api/v1/crest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/decimal.h"
#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "device/device_type.h"
#include "device/probes.h"
#include "http/json.h"
#include "mining/committed_space.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kZipContentType = "application/zip";
constexpr std::string_view kLogArchiveSuffix = "_log.zip";

// Local time as "2024-03-05 07:08:09".
std::string LocalDateTime(core::Clock::SystemTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// A time as the log lines of the reachability test print it:
// "2024-03-05 07:08:09.123456789 +0800 CST" (fraction without trailing zeros, local zone).
std::string LogTimeText(core::Clock::SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out.append(buf, std::strftime(buf, sizeof buf, " %z %Z", &tm));
  return out;
}

// `host` without one leading "http://" and then one leading "https://".
std::string WithoutScheme(std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  }
  return std::string(host);
}

// The text of an errno value in lower case, as system errors are written in messages here
// ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::unexpected<Error> SystemFail(std::string_view op, const std::string& path, int err) {
  return Fail(ErrorKind::kIo, std::string(op) + " " + path + ": " + ErrnoText(err));
}

// ---- the log archive ----

// The bytes of an archive without entries: only the end-of-central-directory record.
std::string EmptyZip() {
  std::string out("PK\x05\x06", 4);
  out.append(18, '\0');
  return out;
}

// A writable libzip source over a std::string, so that the finished archive is the string
// that becomes the response body (no second copy of the archive). Reads see the committed
// bytes; writes go to `pending` until libzip commits them.
struct ArchiveSink {
  std::string data;
  std::string pending;
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
  zip_error_t error;

  ArchiveSink() { zip_error_init(&error); }
  ~ArchiveSink() { zip_error_fini(&error); }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;
};

zip_int64_t SinkCommand(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ArchiveSink*>(state);
  try {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->read_pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const uint64_t left = s->data.size() - std::min<uint64_t>(s->read_pos, s->data.size());
        const uint64_t n = std::min<uint64_t>(len, left);
        if (n > 0) std::memcpy(data, s->data.data() + s->read_pos, n);
        s->read_pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = s->data.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t pos =
            zip_source_seek_compute_offset(s->read_pos, s->data.size(), data, len, &s->error);
        if (pos < 0) return -1;
        s->read_pos = static_cast<uint64_t>(pos);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->read_pos);
      case ZIP_SOURCE_BEGIN_WRITE:
        s->pending.clear();
        s->write_pos = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        if (s->write_pos + len > s->pending.size()) s->pending.resize(s->write_pos + len);
        if (len > 0) std::memcpy(s->pending.data() + s->write_pos, data, len);
        s->write_pos += len;
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t pos =
            zip_source_seek_compute_offset(s->write_pos, s->pending.size(), data, len, &s->error);
        if (pos < 0) return -1;
        s->write_pos = static_cast<uint64_t>(pos);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->write_pos);
      case ZIP_SOURCE_COMMIT_WRITE:
        s->data = std::move(s->pending);
        s->pending = std::string();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        s->pending = std::string();
        return 0;
      case ZIP_SOURCE_REMOVE:
        s->data = std::string();
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (const std::bad_alloc&) {
    zip_error_set(&s->error, ZIP_ER_MEMORY, 0);
    return -1;
  }
}

// Builds one archive from several trees.
class LogZip {
 public:
  LogZip() = default;
  ~LogZip() {
    if (archive_ != nullptr) zip_discard(archive_);  // frees the source as well
  }
  LogZip(const LogZip&) = delete;
  LogZip& operator=(const LogZip&) = delete;

  Status Open() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(SinkCommand, &sink_, &error);
    if (source != nullptr) {
      archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) zip_source_free(source);
    }
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (archive_ == nullptr) return Fail(ErrorKind::kIo, "create zip archive: " + message);
    return {};
  }

  // Adds the tree at `root`; a root that does not exist adds nothing.
  Status AddTree(const std::string& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return {};
    return Visit(root, ".");
  }

  Result<std::string> Finish() {
    if (entries_ == 0) return EmptyZip();
    if (zip_close(archive_) != 0) return ArchiveFail("close zip archive");
    archive_ = nullptr;
    return std::move(sink_.data);
  }

 private:
  Status Visit(const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return SystemFail("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) {
      if (auto added = AddDirectory(rel + "/", st); !added) return added;
      auto names = ReadNames(path);
      if (!names) return std::unexpected(std::move(names.error()));
      const std::string prefix = path.ends_with('/') ? path : path + "/";
      for (const std::string& name : *names) {
        auto visited = Visit(prefix + name, rel == "." ? name : rel + "/" + name);
        if (!visited) return visited;
      }
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // sockets, pipes and devices hold no log text
    return AddFile(path, rel, st);
  }

  // The names in a directory, in byte order.
  static Result<std::vector<std::string>> ReadNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return SystemFail("open", path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return SystemFail("readdirent", path, err);
    std::sort(names.begin(), names.end());
    return names;
  }

  // True when the archive already has an entry of this name (another tree gave it).
  bool Taken(const std::string& name) const {
    return zip_name_locate(archive_, name.c_str(), 0) >= 0;
  }

  Status AddDirectory(const std::string& name, const struct stat& st) {
    if (Taken(name)) return {};
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return ArchiveFail("add " + name);
    return Describe(static_cast<zip_uint64_t>(index), name, st);
  }

  Status AddFile(const std::string& path, const std::string& name, const struct stat& st) {
    // The bytes are read when the archive is written; opening the file now makes an unreadable
    // file fail the walk where it is met.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return SystemFail("open", path, errno);
    ::close(fd);
    if (Taken(name)) {
      log::Warnf("log archive already holds %s, %s left out", name, path);
      return {};
    }
    zip_source_t* source = zip_source_file(archive_, path.c_str(), 0, 0);
    if (source == nullptr) return ArchiveFail("open " + path);
    const zip_int64_t added = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (added < 0) {
      zip_source_free(source);
      return ArchiveFail("add " + name);
    }
    const auto index = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0) != 0) {
      return ArchiveFail("compress " + name);
    }
    return Describe(index, name, st);
  }

  // Modification time and Unix mode of a new entry.
  Status Describe(zip_uint64_t index, const std::string& name, const struct stat& st) {
    ++entries_;
    const zip_uint32_t attributes = (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) |
                                    (S_ISDIR(st.st_mode) ? 0x10u : 0u);  // MS-DOS directory bit
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_mtime(archive_, index, st.st_mtime, 0) != 0) {
      return ArchiveFail("describe " + name);
    }
    return {};
  }

  std::unexpected<Error> ArchiveFail(const std::string& what) const {
    return Fail(ErrorKind::kIo, what + ": " + zip_strerror(archive_));
  }

  ArchiveSink sink_;  // outlives archive_, which refers to it
  zip_t* archive_ = nullptr;
  size_t entries_ = 0;
};

// ---- records ----

ordered_json CrestInfoItem(const db::CrestEntity& crest, const db::ServiceEntity& service,
                           bool bind) {
  return ordered_json{
      {"ipaddress", crest.ipaddress},     {"device_id", crest.device_id},
      {"device_type", crest.device_type}, {"bind", bind},
      {"svc_state", service.svc_state},   {"version", service.version},
      {"domain", crest.domain},           {"ap_ssid", crest.ap_ssid},
      {"wifi_state", crest.wifi_state},
  };
}

// The first row of a table with only `columns` read; a default record when the read fails.
template <class E>
E FirstOrEmpty(db::Db& db, db::ListRef<std::string_view> columns) {
  auto row = db.Model<E>().Select(columns).First();
  return row ? std::move(*row) : E{};
}

}  // namespace

// ---- routes ----

void ICrest::RegisterRoutes(http::Router& router) {
  using http::Auth;
  using http::Method;
  auto v1 = router.Group("/v1");
  using http::Runs;
  v1.Add(Method::kGet, "/get_crest_info", Auth::kNone, Runs::kDatabase,
         [this](http::Request& r) { return GetCrestInfo(r); });
  v1.Add(Method::kGet, "/get_service_info", Auth::kNone, Runs::kDatabase,
         [this](http::Request& r) { return GetServiceInfo(r); });
  v1.Add(Method::kGet, "/detected_net", Auth::kNone, Runs::kMayBlock,  // runs ping
         [this](http::Request& r) { return DetectedNet(r); });
  v1.Add(Method::kGet, "/get_device_info", Auth::kNone, Runs::kDatabase,
         [this](http::Request& r) { return GetDeviceInfo(r); });
  v1.Add(Method::kGet, "/download_logs", Auth::kDevice, Runs::kMayBlock,  // builds an archive
         [this](http::Request& r) { return DownloadLogs(r); });
  v1.Add(Method::kGet, "/device", Auth::kNone, Runs::kMayBlock,  // runs uptime, reads the disks
         [this](http::Request& r) { return GetDeviceInfoDetail(r); });
  v1.Add(Method::kGet, "/docker", Auth::kNone, Runs::kMayBlock,  // runs docker
         [this](http::Request& r) { return GetDockerInfo(r); });
}

Crest::Crest(const device::DeviceDeps& deps) : deps_(deps) {}

http::Response Crest::CrestInfo(bool with_network) {
  db::Db& db = deps_.db;
  std::vector<std::string_view> columns = {"ipaddress", "device_id", "device_type", "domain"};
  if (with_network) {
    columns.push_back("ap_ssid");
    columns.push_back("wifi_state");
  }
  db::CrestEntity crest;
  if (auto row = db.Model<db::CrestEntity>().Select(columns).First()) {
    crest = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
  }

  db::ServiceEntity service;
  if (auto row = db.Model<db::ServiceEntity>().Select({"svc_state", "version"}).First()) {
    service = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
  }

  bool bind = false;
  auto accounts = db.Model<db::AccountEntity>().Select({"bind"});
  if (with_network) {
    if (auto row = accounts.Where("device_type=?", {kLocalAccountType}).First()) {
      bind = row->bind;
    } else {
      log::Error(kMsgQueryAccountByIdFailed, row.error());
    }
  } else {
    if (auto row = accounts.First()) {
      bind = row->bind;
    } else {
      log::Error(kMsgQueryAccountFailed, row.error());
    }
  }
  return http::Success(CrestInfoItem(crest, service, bind));
}

http::Response Crest::GetCrestInfo(http::Request&) { return CrestInfo(/*with_network=*/false); }

http::Response Crest::GetDeviceInfo(http::Request&) { return CrestInfo(/*with_network=*/true); }

http::Response Crest::GetServiceInfo(http::Request&) {
  db::Db& db = deps_.db;
  db::CrestEntity crest;
  if (auto row = db.Model<db::CrestEntity>()
                     .Select({"ap_ssid", "wifi_state", "device_id", "device_type", "device_name"})
                     .First()) {
    crest = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
  }
  db::ServiceEntity service;
  if (auto row =
          db.Model<db::ServiceEntity>()
              .Select({"cbs_state", "svc_state", "ipfs_state", "cyfs_state", "ipfs_service_state",
                       "cyfs_service_state", "device_id_real", "cbs_token"})
              .First()) {
    service = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
  }
  return http::Success(ordered_json{
      {"device_id", crest.device_id},
      {"device_type", crest.device_type},
      {"device_name", crest.device_name},
      {"cbs_state", service.cbs_state},
      {"ipfs_state", service.ipfs_state},
      {"cyfs_state", service.cyfs_state},
      {"ipfs_service_state", service.ipfs_service_state},
      {"cyfs_service_state", service.cyfs_service_state},
      {"device_id_real", service.device_id_real},
      {"cbs_token", service.cbs_token},
      {"svc_state", service.svc_state},
      {"ap_ssid", crest.ap_ssid},
      {"wifi_state", crest.wifi_state},
  });
}

http::Response Crest::DetectedNet(http::Request&) {
  std::string net_type = deps_.zconfig.deploy().tesselip();
  if (net_type.empty()) net_type = deps_.zconfig.deploy().repodomain();
  net_type = WithoutScheme(net_type);
  log::Infof("netType is %s", net_type);
  const bool ok = NetRepoWorkStatus(deps_.runner, deps_.clock, deps_.zconfig, net_type);
  return http::Success(ordered_json{{"detected_net", ok}});
}

http::Response Crest::GetDeviceInfoDetail(http::Request&) {
  db::Db& db = deps_.db;
  // Each single-row read that fails leaves its keys empty, without a log line.
  auto crest = db.Model<db::CrestEntity>()
                   .Select({"device_id", "hostname", "os", "created_at", "wgpubkey", "peer_id",
                            "data_disk_size"})
                   .First();
  const auto account = FirstOrEmpty<db::AccountEntity>(db, {"user_uuid", "email"});
  const auto hc = FirstOrEmpty<db::HcEntity>(db, {"user_name", "hc_broker"});
  const auto service = FirstOrEmpty<db::ServiceEntity>(db, {"version"});
  const auto wallet = FirstOrEmpty<db::WalletAccountEntity>(db, {"pubkey"});
  const db::CrestEntity device = crest ? *crest : db::CrestEntity{};

  // data_disk_size is GiB as decimal text; the bytes are exact, truncated.
  uint64_t total_space_size = 0;
  if (auto gib = core::Decimal::Parse(device.data_disk_size)) {
    auto bytes = (*gib * core::Decimal(mining::kBytesPerGb)).Truncate().ToInt64();
    if (bytes && *bytes > 0) total_space_size = static_cast<uint64_t>(*bytes);
  }

  const int64_t committed_gb = mining::CommittedSpaceGb(db).value_or(0);
  const int64_t available =
      device::GetTesselSpace(deps_, "0", static_cast<double>(committed_gb)).value_or(0);

  uint64_t uptime_hours = 0;
  if (auto up = device::GetUptime(deps_.runner, deps_.clock)) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(*up).count();
    if (hours > 0) uptime_hours = static_cast<uint64_t>(hours);
  }

  ordered_json pools = ordered_json::array();
  if (auto rows = db.Model<db::StoragePoolEntity>()
                      .Select({"storage_pool_peer_id", "storage_pool_uuid"})
                      .Find()) {
    for (const auto& p : *rows) {
      pools.push_back({{"storage_pool_peer_id", p.storage_pool_peer_id},
                       {"storage_pool_uuid", p.storage_pool_uuid}});
    }
  }
  ordered_json wallets = ordered_json::array();
  if (auto rows = db.Model<db::CrestWalletEntity>()
                      .Select({"version", "wallet_addr", "wallet_type"})
                      .Find()) {
    for (const auto& w : *rows) {
      wallets.push_back(
          {{"version", w.version}, {"wallet_addr", w.wallet_addr}, {"wallet_type", w.wallet_type}});
    }
  }

  return http::Success(ordered_json{
      {"device_id", device.device_id},
      {"user_uuid", account.user_uuid},
      {"user_name", hc.user_name},
      {"hostname", device.hostname},
      {"client_version", service.version},
      {"update_available", false},
      {"os", device.os},
      {"created", crest ? LocalDateTime(device.created_at) : std::string()},
      {"headctrl_url", hc.hc_broker},
      {"pubkey", wallet.pubkey},
      {"address", account.email},
      {"wgpubkey", device.wgpubkey},
      {"peerid", device.peer_id},
      {"total_space_size", total_space_size},
      // Negative figures (more lent than the disk holds) are shown as nothing left.
      {"available_size", available > 0 ? static_cast<uint64_t>(available) : uint64_t{0}},
      {"available_time", uptime_hours},
      {"miner_pool", static_cast<uint64_t>(committed_gb) << 30},
      {"miner_pool_available", committed_gb != 0},
      {"storage_pool_info", std::move(pools)},
      {"device_wallet_info", std::move(wallets)},
  });
}

http::Response Crest::GetDockerInfo(http::Request&) {
  auto statuses = GetDockerContainerStatus(deps_.runner);
  if (!statuses) {
    log::Error(statuses.error());
    return http::Success(http::JsonText{"[]"});
  }
  const ContainerStatusMap clean = CleanContainerStatus(*statuses);
  if (clean.empty()) return http::Success(http::JsonText{"[]"});
  ordered_json result = ordered_json::object();
  for (const auto& [name, status] : clean) result[name] = status;
  return http::Success(result);
}

http::Response Crest::DownloadLogs(http::Request&) {
  const proto::ZConfig& z = deps_.zconfig;
  const std::vector<std::string> dirs = {
      deps_.paths.Resolve(z.log().keelbox()),
      deps_.paths.Resolve(z.log().iot()),
      deps_.paths.Resolve(z.mpdserjson().log()),
  };
  auto archive = ZipLogDirectories(dirs);
  if (!archive) {
    log::Errorf(kMsgCompressLogFailed, archive.error());
    log::Errorf(kMsgDownloadLogFailed, archive.error());
    throw std::runtime_error(archive.error().message);
  }
  const std::string file_name =
      device::GetDeviceType(deps_.zconfig, deps_.paths) + std::string(kLogArchiveSuffix);
  return http::Raw(std::string(kZipContentType), std::move(*archive),
                   {{"Content-Disposition", "attachment; filename=" + file_name}});
}

// ---- helpers ----

bool NetRepoWorkStatus(core::CommandRunner& runner, const core::Clock& clock,
                       const proto::ZConfig& zconfig, std::string_view net_type) {
  const std::string host =
      net_type.empty() ? WithoutScheme(zconfig.deploy().repodomain()) : std::string(net_type);
  core::Command ping;
  ping.argv = {"ping", host, "-c", "1", "-W", "5"};
  log::Infof("NetWorkStatus Start : %+v", LogTimeText(clock.Now()));
  auto run = runner.Run(ping);
  log::Infof("NetWorkStatus End : %+v", LogTimeText(clock.Now()));
  if (!run) {
    log::Error("NetRepoWorkStatus failed :", run.error());
    return false;
  }
  if (!run->Ok()) {
    log::Error("NetRepoWorkStatus failed :", run->Describe());
    return false;
  }
  log::Info("Net Status , OK");
  return true;
}

Result<ContainerStatusMap> GetDockerContainerStatus(core::CommandRunner& runner) {
  core::Command docker;
  docker.argv = {"docker", "ps", "-a", "--format", std::string(kDockerStatusFormat)};
  docker.output = core::Command::Output::kSeparate;  // the listing is standard output only
  auto run = runner.Run(docker);
  if (!run) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("failed to execute docker command: %v", run.error()));
  }
  if (!run->Ok()) {
    return Fail(ErrorKind::kUnavailable,
                core::Sprintf("failed to execute docker command: %v", run->Describe()));
  }
  ContainerStatusMap statuses;
  std::string_view out = run->out;
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    const std::string_view line = out.substr(0, eol);
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
    const size_t sep = line.find(": ");
    if (line.empty() || sep == std::string_view::npos) continue;
    statuses[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
  }
  return statuses;
}

ContainerStatusMap CleanContainerStatus(const ContainerStatusMap& statuses) {
  ContainerStatusMap out;
  for (const auto& [name, status] : statuses) {
    std::string_view word = kContainerUnknown;
    for (std::string_view known : {kContainerUp, kContainerExited, kContainerFailed}) {
      if (status.find(known) != std::string::npos) {
        word = known;
        break;
      }
    }
    out[name] = std::string(word);
  }
  return out;
}

Result<std::string> ZipLogDirectories(const std::vector<std::string>& dirs) {
  LogZip zip;
  if (auto opened = zip.Open(); !opened) return std::unexpected(std::move(opened.error()));
  for (const std::string& dir : dirs) {
    if (auto added = zip.AddTree(dir); !added) return std::unexpected(std::move(added.error()));
  }
  return zip.Finish();
}

}  // namespace keelbox::api::v1
