/*
 * Answers the read-only HTTP routes for device, service, network and container state, and streams
 * a zip of the device's logs. The info routes read single rows from the database: an absent row
 * yields default values in the reply, while a database that cannot be read turns into one shared
 * failure reply. The detail route also adds figures derived from disk space, uptime and committed
 * shares. Log downloads are built one at a time in a temporary directory whose owner object
 * deletes it on success and on failure alike, and their errors leave as exceptions rather than as
 * replies.
 */
#include "api/v1/crest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/decimal.h"
#include "core/files.h"
#include "core/log.h"
#include "core/time_text.h"
#include "db/db.h"
#include "device/device_type.h"
#include "device/log_archive.h"
#include "device/probes.h"
#include "http/auth.h"
#include "http/json.h"
#include "mining/committed_space.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kZipContentType = "application/zip";
constexpr std::string_view kLogArchiveSuffix = "_log.zip";
// Where the log archive is assembled: a private directory made for each download.
constexpr std::string_view kTempParent = "/tmp";
// mkdtemp overwrites the six trailing X characters, so they must stay at the end. With "/tmp" as
// parent, an archive could be built at "/tmp/keelbox-logs-a1B2c3/logs.zip".
constexpr std::string_view kArchiveDirTemplate = "/keelbox-logs-XXXXXX";
constexpr std::string_view kArchiveFileName = "/logs.zip";

// ---- records ----

ordered_json CrestInfoItem(const db::CrestEntity& crest, const db::ServiceEntity& service,
                           bool bind) {
  // ordered_json keeps keys in the order written here, so moving an entry changes the text clients
  // receive.
  return ordered_json{
      {"ipaddress", crest.ipaddress},     {"device_id", crest.device_id},
      {"device_type", crest.device_type}, {"bind", bind},
      {"svc_state", service.svc_state},   {"version", service.version},
      {"domain", crest.domain},           {"ap_ssid", crest.ap_ssid},
      {"wifi_state", crest.wifi_state},
  };
}

// Whether a failed read means that the database cannot be read, rather than that the row is
// not there.
bool Unreadable(const Error& e) { return !e.Is(ErrorKind::kNotFound); }

// The answer of a route whose database cannot be read.
http::Response ReadFailed(const Error& e) {
  log::Errorf("%s: %s", kMsgReadDeviceInfoFailed, e);
  return http::Fail(kMsgReadDeviceInfoFailed);
}

// The first row of a table with only `columns` read; a default record when there is none.
template <class E>
Result<E> FirstOrEmpty(db::Db& db, db::ListRef<std::string_view> columns) {
  auto row = db.Model<E>().Select(columns).First();
  // Only an absent row becomes a default record; other errors pass through so that the caller can
  // still answer with a failure.
  if (!row && !Unreadable(row.error())) return E{};
  return row;
}

// A private directory (mode 0700) for one archive; removed, with the archive if it is still
// there, when this goes.
class ArchiveDir {
 public:
  static Result<std::unique_ptr<ArchiveDir>> Make(const std::string& parent) {
    std::string dir = parent + std::string(kArchiveDirTemplate);
    // mkdtemp writes the final name into the string's own buffer, so dir must be a mutable copy,
    // and after success it holds the real path.
    if (::mkdtemp(dir.data()) == nullptr) {
      return Fail(ErrorKind::kIo, core::SysErrorText("mkdtemp", dir, errno));
    }
    // The constructor is private, which std::make_unique cannot reach, so the object is created
    // with new and wrapped at once.
    return std::unique_ptr<ArchiveDir>(new ArchiveDir(std::move(dir)));
  }
  // The file has to go first because rmdir removes only empty directories. Both results are
  // ignored: when sending has already removed the file's name, unlink simply fails and rmdir still
  // succeeds.
  ~ArchiveDir() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A copy would name the same directory, and the first of the two to be destroyed would delete
  // the archive under the other.
  ArchiveDir(const ArchiveDir&) = delete;
  ArchiveDir& operator=(const ArchiveDir&) = delete;

  const std::string& file() const { return file_; }

 private:
  explicit ArchiveDir(std::string dir)
      : dir_(std::move(dir)), file_(dir_ + std::string(kArchiveFileName)) {}

  // Must stay declared before file_: members are initialised in declaration order, and file_ is
  // built from dir_.
  std::string dir_;
  std::string file_;
};

// Ends the request through the fault guard with the archive's error.
[[noreturn]] void ArchiveFailed(const Error& error) {
  // Both messages are passed as format strings with the error as their argument, so each needs a
  // place for it.
  log::Errorf(kMsgCompressLogFailed, error);
  log::Errorf(kMsgDownloadLogFailed, error);
  throw std::runtime_error(error.message);
}

}  // namespace

// ---- routes ----

void Crest::RegisterRoutes(http::Router& router) {
  using http::Auth;
  using http::Method;
  auto v1 = router.Group("/v1");
  using http::Runs;
  // The handlers capture this, so the object must outlive the router's use of them.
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
  // Given the router itself rather than the "/v1" group, so the prefix used above is not applied
  // to these routes by this call.
  RegisterWifiRoutes(router);
}

Crest::Crest(const device::DeviceDeps& deps, const http::Authenticator& auth,
             device::WifiReport wifi_report)
    : deps_(deps), auth_(auth), wifi_report_(std::move(wifi_report)) {}

// Common body of two routes. The flag does two things: it adds the network columns to the read,
// and it narrows the account lookup to the local account type. Without it the reply still carries
// ap_ssid and wifi_state, left at the record's defaults.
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
    // Logged for an absent row too; the next line decides whether the request ends here or goes on
    // with the default record.
    log::Error(kMsgQueryCrestFailed, row.error());
    if (Unreadable(row.error())) return ReadFailed(row.error());
  }

  db::ServiceEntity service;
  if (auto row = db.Model<db::ServiceEntity>().Select({"svc_state", "version"}).First()) {
    service = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
    if (Unreadable(row.error())) return ReadFailed(row.error());
  }

  // Stays false when no account row matches, so a device without an account is reported as
  // unbound.
  bool bind = false;
  auto accounts = db.Model<db::AccountEntity>().Select({"bind"});
  // The return value of Where is dropped, so this relies on the query being changed in place.
  // Without the filter, the first account row of whatever type decides the flag.
  if (with_network) {
    accounts.Where("device_type=?", {kLocalAccountType});
  }
  if (auto row = accounts.First()) {
    bind = row->bind;
  } else {
    log::Error(with_network ? kMsgQueryAccountByIdFailed : kMsgQueryAccountFailed, row.error());
    if (Unreadable(row.error())) return ReadFailed(row.error());
  }
  return http::Success(CrestInfoItem(crest, service, bind));
}

http::Response Crest::GetCrestInfo(http::Request&) { return CrestInfo(/*with_network=*/false); }

http::Response Crest::GetDeviceInfo(http::Request&) { return CrestInfo(/*with_network=*/true); }

http::Response Crest::GetServiceInfo(http::Request& req) {
  db::Db& db = deps_.db;
  db::CrestEntity crest;
  if (auto row = db.Model<db::CrestEntity>()
                     .Select({"ap_ssid", "wifi_state", "device_id", "device_type", "device_name"})
                     .First()) {
    crest = std::move(*row);
  } else {
    log::Error(kMsgQueryCrestFailed, row.error());
    if (Unreadable(row.error())) return ReadFailed(row.error());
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
    if (Unreadable(row.error())) return ReadFailed(row.error());
  }
  // The storage token is the device's own: only its owner (a local user or a holder of the
  // device token) sees it. A missing or refused token only leaves it out.
  if (!service.cbs_token.empty() && auth_.User(req) && auth_.Device(req)) {
    // Blanks the value but keeps the key, so the reply has the same shape for callers who may not
    // see the token.
    service.cbs_token.clear();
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
  // The tesselip setting wins; repodomain is used only when it is empty.
  std::string net_type = deps_.zconfig.deploy().tesselip();
  if (net_type.empty()) net_type = deps_.zconfig.deploy().repodomain();
  // Done before the check because the resulting text is also the key under which concurrent
  // requests share a result.
  net_type = device::WithoutScheme(net_type);
  log::Infof("netType is %s", net_type);
  // A ping waits up to 5 s: requests arriving meanwhile take its result instead of their own.
  const Result<bool> ok = net_checks_.Do(net_type, [&]() -> Result<bool> {
    return device::NetRepoWorkStatus(deps_.runner, deps_.clock, deps_.zconfig, net_type);
  });
  // A check that ends in an error is reported as false, the same as a network that does not work,
  // and the request still succeeds.
  return http::Success(ordered_json{{"detected_net", ok.value_or(false)}});
}

http::Response Crest::GetDeviceInfoDetail(http::Request&) {
  db::Db& db = deps_.db;
  // Each single-row read that finds no row leaves its keys empty, without a log line.
  auto crest = db.Model<db::CrestEntity>()
                   .Select({"device_id", "hostname", "os", "created_at", "wgpubkey", "peer_id",
                            "data_disk_size"})
                   .First();
  // Read without FirstOrEmpty because the reply must later tell an absent row from an empty one:
  // created is an empty string when there is no row, instead of a default timestamp turned into
  // text.
  if (!crest && Unreadable(crest.error())) return ReadFailed(crest.error());
  const auto account = FirstOrEmpty<db::AccountEntity>(db, {"user_uuid", "email"});
  if (!account) return ReadFailed(account.error());
  const auto hc = FirstOrEmpty<db::HcEntity>(db, {"user_name", "hc_broker"});
  if (!hc) return ReadFailed(hc.error());
  const auto service = FirstOrEmpty<db::ServiceEntity>(db, {"version"});
  if (!service) return ReadFailed(service.error());
  const auto wallet = FirstOrEmpty<db::WalletAccountEntity>(db, {"pubkey"});
  if (!wallet) return ReadFailed(wallet.error());
  const db::CrestEntity device = crest ? *crest : db::CrestEntity{};

  // data_disk_size is GiB as decimal text; the bytes are exact, truncated.
  uint64_t total_space_size = 0;
  if (auto gib = core::Decimal::Parse(device.data_disk_size)) {
    // Text that does not parse, a failed conversion to int64, and zero or negative results all
    // leave the size at 0.
    auto bytes = (*gib * core::Decimal(mining::kBytesPerGb)).Truncate().ToInt64();
    if (bytes && *bytes > 0) total_space_size = static_cast<uint64_t>(*bytes);
  }

  // Shares whose figures do not add up count as nothing; shares that cannot be read fail.
  const auto committed = mining::CommittedSpaceGb(db);
  // Only database errors end the request; other errors fall through to the value_or below and
  // count as 0.
  if (!committed && committed.error().Is(ErrorKind::kDatabase)) {
    return ReadFailed(committed.error());
  }
  const int64_t committed_gb = committed.value_or(0);
  // Failure to work out the free space also becomes 0, so the reply cannot tell it from a full
  // disk.
  const int64_t available =
      device::GetTesselSpace(deps_, "0", static_cast<double>(committed_gb)).value_or(0);

  uint64_t uptime_hours = 0;
  if (auto up = device::GetUptime(deps_.runner, deps_.clock)) {
    // duration_cast drops the remainder, so 90 minutes gives 1 and 59 minutes gives 0. If the
    // uptime cannot be read, the figure stays 0.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(*up).count();
    if (hours > 0) uptime_hours = static_cast<uint64_t>(hours);
  }

  // Started as an array so that an empty table is sent as [] and not null.
  ordered_json pools = ordered_json::array();
  auto pool_rows = db.Model<db::StoragePoolEntity>()
                       .Select({"storage_pool_peer_id", "storage_pool_uuid"})
                       .Find();
  if (!pool_rows) return ReadFailed(pool_rows.error());
  for (const auto& p : *pool_rows) {
    // The braces hold pairs that each begin with a string, which the JSON library turns into one
    // object per row.
    pools.push_back({{"storage_pool_peer_id", p.storage_pool_peer_id},
                     {"storage_pool_uuid", p.storage_pool_uuid}});
  }
  ordered_json wallets = ordered_json::array();
  auto wallet_rows =
      db.Model<db::CrestWalletEntity>().Select({"version", "wallet_addr", "wallet_type"}).Find();
  if (!wallet_rows) return ReadFailed(wallet_rows.error());
  for (const auto& w : *wallet_rows) {
    wallets.push_back(
        {{"version", w.version}, {"wallet_addr", w.wallet_addr}, {"wallet_type", w.wallet_type}});
  }

  // The shift by 30 turns the committed figure into bytes: 2 becomes 2147483648.
  // miner_pool_available only says whether that figure is nonzero.
  return http::Success(ordered_json{
      {"device_id", device.device_id},
      {"user_uuid", account->user_uuid},
      {"user_name", hc->user_name},
      {"hostname", device.hostname},
      {"client_version", service->version},
      {"update_available", false},
      {"os", device.os},
      {"created", crest ? core::LocalTimeText(device.created_at) : std::string()},
      {"headctrl_url", hc->hc_broker},
      {"pubkey", wallet->pubkey},
      {"address", account->email},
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

// The reply's JSON type varies: an object of container names and statuses when there are some, but
// an empty array when the query fails or nothing remains after cleaning. Clients have to accept
// both.
http::Response Crest::GetDockerInfo(http::Request&) {
  auto statuses = device::GetDockerContainerStatus(deps_.runner);
  if (!statuses) {
    log::Error(statuses.error());
    return http::Success(http::JsonText{"[]"});
  }
  const device::ContainerStatusMap clean = device::CleanContainerStatus(*statuses);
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
  // Declared outside the locked block so that the directory outlives the lock: the next build can
  // start while this request prepares its reply.
  std::unique_ptr<ArchiveDir> dir;
  {
    // One archive at a time: each costs the disk its size and a core for its compression.
    ++archive_waiters_;
    std::unique_lock<std::mutex> building(archive_mu_);
    --archive_waiters_;
    // Created after the lock is obtained, so requests still waiting have no directory on disk.
    auto made = ArchiveDir::Make(deps_.paths.Resolve(kTempParent));
    if (!made) ArchiveFailed(made.error());
    dir = std::move(*made);
    // The directory already belongs to dir here, so the exception thrown on failure also removes a
    // half-written archive and releases the lock as the stack unwinds.
    if (auto zipped = device::ZipLogDirectories(dirs, dir->file()); !zipped) {
      ArchiveFailed(zipped.error());
    }
  }
  // The suffix is appended directly to the device type: a type of "abc" would be offered as
  // "abc_log.zip".
  const std::string file_name =
      device::GetDeviceType(deps_.zconfig, deps_.paths) + std::string(kLogArchiveSuffix);
  // The name goes at once; the bytes stay until sent through the open file.
  auto answer = http::RawFile(std::string(kZipContentType), dir->file(),
                              {{"Content-Disposition", "attachment; filename=" + file_name}},
                              http::AfterSending::kRemove);
  if (!answer) ArchiveFailed(answer.error());
  // The response is moved out of the result before dir is destroyed, so the directory is removed
  // only once the reply already holds the open file.
  return std::move(*answer);
}

}  // namespace keelbox::api::v1
