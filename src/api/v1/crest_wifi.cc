// The Wi-Fi routes of the device information group: join a network, restore the access point,
// list the networks in reach.

#include <chrono>
#include <string>

#include "api/v1/crest.h"
#include "core/log.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "device/wifi_system.h"
#include "http/bind.h"
#include "http/json.h"
#include "security/wifi_crypto.h"

namespace keelbox::api::v1 {
namespace {

using http::Request;
using http::Response;

// The age test uses a strict comparison, so a list taken exactly 300 seconds ago is still served
// and one taken 301 seconds ago is scanned again.
constexpr auto kScanCacheAge = std::chrono::seconds(300);

struct WifiItem {
  std::string ssid;
  std::string password;  // encrypted by the app
};

// Built once, on the first call, and then shared; the returned reference stays valid for the rest
// of the program. Neither field carries a rule text.
const http::Binding<WifiItem>& WifiBinding() {
  static const auto binding = http::Binding<WifiItem>("WifiItem")
                                  .Field("ssid", &WifiItem::ssid)
                                  .Field("password", &WifiItem::password);
  return binding;
}

// Writes the change task; the failure answer, if any.
std::optional<Response> WifiTask(db::Db& db, std::string_view obj) {
  if (auto task = db::CreateTask(db, obj, db::kTaskTypeDeploy); !task) {
    log::Error("wifi task creation failed", task.error());
    return http::Fail("wifi task creation failed");
  }
  return std::nullopt;
}

}  // namespace

// restore_ap is marked as database work because its handler only reads and writes rows; the other
// two start system tools and may hold up their thread.
void Crest::RegisterWifiRoutes(http::Router& router) {
  using http::Auth;
  using http::Method;
  using http::Runs;
  auto v1 = router.Group("/v1");
  v1.Add(Method::kPost, "/set_wifi", Auth::kNone, Runs::kMayBlock,  // runs iw, systemctl
         [this](Request& r) { return SetWifi(r); });
  v1.Add(Method::kPost, "/restore_ap", Auth::kNone, Runs::kDatabase,
         [this](Request& r) { return RestoreAp(r); });
  v1.Add(Method::kGet, "/detected_wifi", Auth::kNone, Runs::kMayBlock,  // runs iwlist
         [this](Request& r) { return GetConnectableWifiSsid(r); });
}

Response Crest::SetWifi(Request& req) {
  const core::Platform& p = deps_;
  db::Db& db = deps_.db;
  WifiItem item;
  if (auto bound = http::BindJson(req, WifiBinding(), item); !bound) {
    log::Error("Failed to set wifi", bound.error());
    return http::Fail("The parameter is incorrect");
  }
  log::Info("Start to set wifi,data is ", item.ssid);
  // The decryption serves as a check only: the plain text is dropped, and the update below stores
  // the password as it arrived, still encrypted. A password that cannot be decrypted with the key
  // is refused here, before a row is touched.
  if (auto plain = security::DecryptPassword(item.password, p.env.wifi_key); !plain) {
    log::Error("Error decrypting password:", plain.error());
    return http::Fail("Error wifi password");
  }
  auto crest = db.First<db::CrestEntity>();
  if (!crest) return http::Success(http::JsonText{"null"});
  const std::string iface = device::GetWirelessInterface(p);
  if (iface.empty()) return http::Fail("Error wifi interface");
  // "initializing" means that an earlier change is still pending, so a second request is turned
  // away rather than replacing the network that the pending task is to join. RestoreAp tests the
  // same state, so the two kinds of change also exclude each other.
  if (crest->wifi_state == device::kWifiInitializing) {
    return http::Fail("WiFi cannot be set in the current mode");
  }
  if (auto r = db.UpdateColumns<db::CrestEntity>({{"network_mode", device::kModeWifi},
                                                  {"wifi_state", device::kWifiInitializing},
                                                  {"wifi_net", iface},
                                                  {"wifi_ssid", item.ssid},
                                                  {"wifi_pass", item.password}},
                                                 "id=?", {crest->id});
      !r) {
    log::Errorf("Update CrestEntity failed:%s", r.error());
  }
  // The device record is written before the task, so that whoever picks up the task finds the new
  // mode, interface, network name and password in place.
  if (auto failed = WifiTask(db, db::kTaskObjWifi)) return *failed;
  if (device::CheckPhysicalNetworkInterfaces(p.net)) {
    log::Info("System is connected to the network.");
    (void)device::StopDnsmasq(p);
    // Both services can answer DNS on port 53, which is why dnsmasq is stopped first. A failed
    // start is only logged; the task already exists and the request still succeeds.
    if (auto st = device::CheckAndStartSystemdResolved(p); !st) {
      log::Errorf("systemd-resolved error: %s", st.error());
    } else {
      log::Info("systemd-resolved service started successfully.");
    }
    if (wifi_report_) {
      // The record was read before the update, so the access point name, address and mode given
      // here are the earlier values; only the state is the new one.
      wifi_report_(crest->device_id, device::kWifiInitializing, crest->ap_ssid, crest->ipaddress,
                   crest->network_mode);
    }
  }
  return http::Success("wifi is being configured");
}

// Changes no network setting itself: it marks the record and leaves the work to the task. The
// stored wifi_ssid, wifi_pass and wifi_net are not part of the update and keep their values.
Response Crest::RestoreAp(Request&) {
  db::Db& db = deps_.db;
  auto crest = db.First<db::CrestEntity>();
  if (!crest) return http::Success(http::JsonText{"null"});
  if (crest->wifi_state == device::kWifiInitializing) {
    return http::Fail("Ap cannot be set in the current mode");
  }
  if (auto r = db.UpdateColumns<db::CrestEntity>(
          {{"network_mode", device::kModeAp}, {"wifi_state", device::kWifiInitializing}}, "id=?",
          {crest->id});
      !r) {
    log::Errorf("Update CrestEntity failed:%s", r.error());
  }
  if (auto failed = WifiTask(db, db::kTaskObjAp)) return *failed;
  return http::Success("ap is being configured");
}

// The lock is held through the scan, so a request that arrives meanwhile waits and then finds the
// fresh list in the cache instead of starting a second scan.
Response Crest::GetConnectableWifiSsid(Request&) {
  const core::Platform& p = deps_;
  std::lock_guard lock(scan_cache_.mu);
  const auto now = p.clock.SteadyNow();
  // An empty list counts as no cache: if a scan finds no network, the next request scans again at
  // once, however recent the last one was.
  if (scan_cache_.names.empty() || now - scan_cache_.taken > kScanCacheAge) {
    const std::string iface = device::GetWirelessInterface(p);
    // A missing interface is turned into an error result, so it takes the same path as a failed
    // scan.
    auto names = iface.empty() ? Result<std::vector<std::string>>(Fail(ErrorKind::kNotFound, ""))
                               : device::ScanWifiNetworks(p, iface);
    // The caller gets a success with an empty array, not a failure. The cache is left as it was,
    // with its old time, so the next request tries another scan.
    if (!names)
      return http::Success(nlohmann::ordered_json{{"detected_net", nlohmann::json::array()}});
    scan_cache_.names = std::move(*names);
    // This is the time read before the scan began, so the duration of the scan counts towards the
    // age of the list.
    scan_cache_.taken = now;
  }
  return http::Success(nlohmann::ordered_json{{"detected_net", scan_cache_.names}});
}

}  // namespace keelbox::api::v1
