#pragma once

// Joining a Wi-Fi network and falling back to the device's own access point: the change task
// (every 30 seconds), the access-point routine, the network watchdog (every 30 minutes) and the
// check at start-up. The request handlers only mark the device record "initializing" and write
// a task; everything here runs on the loops' threads.
//
//   device::WifiDeps deps{{platform, db, zconfig}, report};
//   device::SetWifi(deps);  // one run of the change task

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "device/identity.h"

namespace keelbox::device {

// Reports the Wi-Fi state of the device to the cloud (its errors are the reporter's to log).
using WifiReport = std::function<void(std::string_view device_id, std::string_view wifi_state,
                                      std::string_view ap_ssid, std::string_view ipaddr,
                                      std::string_view network_mode)>;

struct WifiDeps {
  DeviceDeps device;
  WifiReport report;  // may be empty: nothing is reported
};

// Words of the device record.
inline constexpr std::string_view kModeWifi = "wifi";
inline constexpr std::string_view kModeAp = "ap";
inline constexpr std::string_view kWifiInitializing = "initializing";
inline constexpr std::string_view kWifiFinish = "finish";
inline constexpr std::string_view kWifiFailed = "failed";

inline constexpr std::string_view kMsgNetworkUp = "Network is up!";
inline constexpr std::string_view kMsgNetworkDown =
    "Failed to set up network within three minutes.";

// True as soon as CheckPhysicalNetworkInterfaces holds, testing once a second (on the clock)
// until `timeout` has passed.
bool CheckNetworkWithTimeout(const core::Platform& p, std::chrono::seconds timeout);

// Opens the access point. `check` (the start-up variant) opens it only when ap.network_mode is
// "ap" and the device is not a Wi-Fi client. True when the access point was set up (the device
// record now says "ap", "finish").
bool InitAp(const WifiDeps& deps, bool check);

// One run of the change task.
void SetWifi(const WifiDeps& deps);

// Ends a change that a run of the change task took up but never finished, the daemon having
// stopped during it (the record "initializing", `task_id` its task in "process"): the device
// goes back to its access point as after a failed join, the record says "failed" and the task
// ends "finish"/"failed", so that the next change is accepted. Reported like the end of a run.
void FailCutOffWifiChange(const WifiDeps& deps, const db::CrestEntity& crest, int64_t task_id);

// One run of the watchdog: the access point after 20 minutes without a network.
void UpdateAp(const WifiDeps& deps);

// At start-up: the access point when the device has no network.
void CheckNetworkAtStart(const WifiDeps& deps);

// The access point's name: device type, "-", the last 12 characters of the device id.
std::string AccessPointName(std::string_view device_type, std::string_view device_id);

}  // namespace keelbox::device
