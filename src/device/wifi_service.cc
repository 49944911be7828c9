/*
 * Switches the device between joining a Wi-Fi network and running its own access point, with the
 * device record and its task in the database as the state the routines share. SetWifi picks up a
 * record marked "initializing", runs JoinWifi or InitAp, then stores and reports the outcome. A
 * failed join, a change cut off halfway, the watchdog and the start-up check fall back on InitAp.
 * InitAp itself writes "finish" into the record, so a caller that wants another state has to write
 * it afterwards.
 */
#include "device/wifi_service.h"

#include <string>

#include "core/log.h"
#include "db/task_rows.h"
#include "device/device_type.h"
#include "device/network.h"
#include "device/wifi_system.h"
#include "security/wifi_crypto.h"
#include "zconfig.pb.h"

namespace keelbox::device {
namespace {

using namespace std::chrono_literals;

constexpr auto kWifiJoinWait = 180s;
constexpr auto kWatchdogWait = 1200s;
constexpr auto kStartUpPause = 2s;
constexpr size_t kApNameIdChars = 12;

constexpr std::string_view kMsgUpdateCrestFailed = "Update CrestEntity failed:%s";

void Report(const WifiDeps& deps, std::string_view device_id, std::string_view state,
            std::string_view ap_ssid, std::string_view ip, std::string_view mode) {
  if (deps.report) deps.report(device_id, state, ap_ssid, ip, mode);
}

// A failure is only logged: JoinWifi goes on without the resolver and lets its network test
// decide.
void StartResolved(const core::Platform& p) {
  if (auto st = CheckAndStartSystemdResolved(p); !st) {
    log::Errorf("systemd-resolved error: %s", st.error());
  } else {
    log::Info("systemd-resolved service started successfully.");
  }
}

// Joins the network of the record; true when the device has a network within three minutes.
bool JoinWifi(const WifiDeps& deps, const db::CrestEntity& crest) {
  const core::Platform& p = deps.device;
  // Undoes the access point first. ConfigureDhcp stops systemd-resolved, so it is started again
  // here; then hostapd, dnsmasq and the fixed address go. Results are dropped because there may be
  // nothing to undo: deleting an address the interface does not hold, for one, fails.
  StartResolved(p);
  CheckNetworkManager(p);
  (void)StopHostapd(p);
  (void)StopDnsmasq(p);
  (void)RemoveIPAddress(p, deps.device.zconfig.ap().default_ip(), crest.wifi_net);
  // The access point is already down at this point, so returning false relies on SetWifi calling
  // InitAp to bring it back.
  auto password = security::DecryptPassword(crest.wifi_pass, p.env.wifi_key);
  if (!password) {
    // The pass phrase was stored under another key: the network cannot be joined.
    log::Error("Error decrypting password:", password.error());
    return false;
  }
  (void)WriteWifiConfig(p, crest.wifi_net, crest.wifi_ssid, *password);
  (void)ApplyNetplanConfig(p);
  // A non-loopback IPv4 address on a physical interface is enough for this test. The access
  // point's address was taken off above for that reason: left in place, it could pass for a joined
  // network.
  return CheckNetworkWithTimeout(p, kWifiJoinWait);
}

}  // namespace

std::string AccessPointName(std::string_view device_type, std::string_view device_id) {
  // Keeps the end of the id: "0123456789abcdef" loses its first 4 characters and gives
  // "456789abcdef". With the dash that is 13 bytes, which leaves 19 for the device type within the
  // 32 bytes a network name may have.
  if (device_id.size() > kApNameIdChars) device_id.remove_prefix(device_id.size() - kApNameIdChars);
  std::string name(device_type);
  name += '-';
  name += device_id;
  return name;
}

bool CheckNetworkWithTimeout(const core::Platform& p, std::chrono::seconds timeout) {
  // Tests before it sleeps, so a timeout of 0 still gives one test and 180 s gives up to 181 tests
  // with 180 sleeps. Only the sleeps are counted, not the time the tests take.
  for (std::chrono::seconds waited{0};; waited += 1s) {
    if (CheckPhysicalNetworkInterfaces(p.net)) return true;
    if (waited >= timeout) return false;
    p.clock.Sleep(1s);
  }
}

bool InitAp(const WifiDeps& deps, bool check) {
  const core::Platform& p = deps.device;
  db::Db& db = deps.device.db;
  const auto& ap = deps.device.zconfig.ap();
  auto crest = db.First<db::CrestEntity>();
  if (!crest) return false;
  if (check && (ap.network_mode() != kModeAp || crest->network_mode == kModeWifi)) return false;
  // These tests come before the first change to the system, so a return of false leaves the
  // network setup and the record as they were.
  if (!CheckSoftAp(p)) return false;
  const std::string iface = GetWirelessInterface(p);
  if (iface.empty()) return false;

  // NetworkManager and the netplan file let go of the interface before hostapd is started on it.
  CheckNetworkManager(p);
  RestoreDefaultWifiConfig(p);
  const std::string name =
      AccessPointName(GetDeviceType(deps.device.zconfig, p.paths), crest->device_id);
  UnmaskHostapd(p);
  (void)ConfAp(p, iface, name, ap.default_pass());
  // The disable calls that follow do not stop the units just restarted; they only keep systemd
  // from starting them at boot.
  ConfigureDhcp(p, iface, ap.dhcp_range());
  (void)DisableHostapd(p);
  (void)DisableDnsmasq(p);
  (void)SetDefaultIPAddress(p, ap.default_ip(), iface);
  if (auto r = db.UpdateColumns<db::CrestEntity>({{"network_mode", kModeAp},
                                                  {"ap_ssid", name},
                                                  {"wifi_state", kWifiFinish},
                                                  {"ipaddress", ap.default_ip()}},
                                                 "id=?", {crest->id});
      !r) {
    log::Errorf(kMsgUpdateCrestFailed, r.error());
  }
  return true;
}

void SetWifi(const WifiDeps& deps) {
  const core::Platform& p = deps.device;
  db::Db& db = deps.device.db;
  auto crest = db.First<db::CrestEntity>("wifi_state = ? ", {kWifiInitializing});
  if (!crest) return;
  auto task = db::LastTaskOf(db, db::kTaskTypeDeploy, {db::kTaskObjAp, db::kTaskObjWifi});
  if (!task) return;
  Report(deps, crest->device_id, kWifiInitializing, crest->ap_ssid, crest->ipaddress,
         crest->network_mode);
  // Taken up before anything on the system changes. If that fails, the record stays "initializing"
  // and the network is left alone.
  if (!db::TakeUpTask(db, *task, [](const Error& e) {
        log::Errorf("Update wifi config TaskProcess failed:%s", e);
      })) {
    return;
  }

  std::string_view state = kWifiFinish;
  bool success = true;
  if (crest->network_mode == kModeWifi) {
    if (JoinWifi(deps, *crest)) {
      log::Info(kMsgNetworkUp);
    } else {
      log::Info(kMsgNetworkDown);
      // Has to run before the update below: InitAp stores "finish", which the update then replaces
      // with "failed".
      InitAp(deps, false);
      state = kWifiFailed;
      success = false;
    }
  } else {
    InitAp(deps, false);
  }

  auto address = GetClientIPAndMACWithRetry(p.net, p.clock);
  const std::string ip = address ? address->ip : std::string();
  std::vector<db::ColumnValue> change{{"wifi_state", state}};
  // Without an address the column keeps its value, such as the default address InitAp stored,
  // while the report below passes the empty text.
  if (!ip.empty()) change.push_back({"ipaddress", ip});
  if (auto r = db.UpdateColumns<db::CrestEntity>(change, "id=?", {crest->id}); !r) {
    log::Errorf(kMsgUpdateCrestFailed, r.error());
  }
  if (auto st = db::FinishTask(db, task->id, success); !st) {
    log::Errorf("Update set wifi TaskEntity failed:%s", st.error());
  }
  Report(deps, crest->device_id, state, crest->ap_ssid, ip, crest->network_mode);
}

void FailCutOffWifiChange(const WifiDeps& deps, const db::CrestEntity& crest, int64_t task_id) {
  db::Db& db = deps.device.db;
  // As in SetWifi, the access point comes first, because its "finish" would otherwise overwrite
  // the "failed" written next.
  InitAp(deps, false);
  if (auto r = db.UpdateColumns<db::CrestEntity>({{"wifi_state", kWifiFailed}}, "id=?", {crest.id});
      !r) {
    log::Errorf(kMsgUpdateCrestFailed, r.error());
  }
  if (auto st = db::FinishTask(db, task_id, false); !st) {
    log::Errorf("Update set wifi TaskEntity failed:%s", st.error());
  }
  // The record as the access point left it (or as it was, when none could be opened).
  const db::CrestEntity now = db.First<db::CrestEntity>("id=?", {crest.id}).value_or(crest);
  Report(deps, now.device_id, kWifiFailed, now.ap_ssid, now.ipaddress, now.network_mode);
}

void UpdateAp(const WifiDeps& deps) {
  // An access point that is already open passes this test through its own address, so the watchdog
  // does not set it up again.
  if (CheckNetworkWithTimeout(deps.device, kWatchdogWait)) {
    log::Info(kMsgNetworkUp);
    return;
  }
  log::Info(kMsgNetworkDown);
  InitAp(deps, false);
}

void CheckNetworkAtStart(const WifiDeps& deps) {
  if (CheckPhysicalNetworkInterfaces(deps.device.net)) {
    log::Info("System is connected to the network.");
    return;
  }
  log::Info("System is not connected to the network.");
  // The network is not tested again after the pause; InitAp's own check looks only at the
  // configuration and the record.
  deps.device.clock.Sleep(kStartUpPause);
  InitAp(deps, true);
}

}  // namespace keelbox::device
