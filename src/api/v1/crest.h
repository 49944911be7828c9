#pragma once

// The device information routes of the "/v1" group: what the device is, the state of its
// storage stack, whether the maker's server can be reached, how its containers are doing, and
// its log files as one zip archive. A row that does not exist leaves its fields empty; a
// database that cannot be read (a table gone, a file that is not a database) is answered with
// the failure envelope kMsgReadDeviceInfoFailed, never with empty fields that look like a new
// device.
//
//   api::v1::Crest crest(device::DeviceDeps{app.platform, *app.db, *app.zconfig},
//                        app.http->Authentication());
//   crest.RegisterRoutes(app.http->Routes());  // crest must outlive the server

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/singleflight.h"
#include "device/identity.h"
#include "device/wifi_service.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::http {
class Authenticator;
}

namespace keelbox::api::v1 {

// Log texts.
inline constexpr std::string_view kMsgQueryCrestFailed =
    "Failed to query crest information based on id";
inline constexpr std::string_view kMsgQueryAccountFailed =
    "Failed to query AccountEntity information: ";
inline constexpr std::string_view kMsgQueryAccountByIdFailed =
    "Failed to query AccountEntity information based on id";
inline constexpr std::string_view kMsgCompressLogFailed = "compress log failed is %s";
// The answer (and the start of the log line) when the device information cannot be read.
inline constexpr std::string_view kMsgReadDeviceInfoFailed =
    "Failed to read the device information";
inline constexpr std::string_view kMsgDownloadLogFailed = "download log failed is %s";

// The `device_type` of the accounts of this device.
inline constexpr std::string_view kLocalAccountType = "tessel_crest";

class Crest {
 public:
  // Everything in `deps`, and `auth` (the server's token checks), must outlive this object.
  // `wifi_report` tells the cloud about Wi-Fi changes (empty: nothing is reported).
  Crest(const device::DeviceDeps& deps, const http::Authenticator& auth,
        device::WifiReport wifi_report = {});

  http::Response GetCrestInfo(http::Request& req);  // GET /v1/get_crest_info
  // "cbs_token" is answered only to a caller that passes the local-user check or the
  // device-token check; for everyone else it is empty (no refusal).
  http::Response GetServiceInfo(http::Request& req);  // GET /v1/get_service_info
  // Concurrent checks of the same host share one ping.
  http::Response DetectedNet(http::Request& req);    // GET /v1/detected_net
  http::Response GetDeviceInfo(http::Request& req);  // GET /v1/get_device_info
  // Builds the archive in a file in a private temporary directory (under the root's "/tmp") and
  // streams it from there; the file is gone once sent. One archive is built at a time: a second
  // download waits for the first build. A failure ends the request through the fault guard (it
  // throws with the error text).
  http::Response DownloadLogs(http::Request& req);         // GET /v1/download_logs
  http::Response GetDeviceInfoDetail(http::Request& req);  // GET /v1/device
  http::Response GetDockerInfo(http::Request& req);        // GET /v1/docker
  // Wi-Fi and access point (in crest_wifi.cc): the handlers mark the device record
  // "initializing" and write the task that the change task carries out.
  http::Response SetWifi(http::Request& req);    // POST /v1/set_wifi
  http::Response RestoreAp(http::Request& req);  // POST /v1/restore_ap
  // Scans at most every 300 seconds; concurrent requests wait for one another.
  http::Response GetConnectableWifiSsid(http::Request& req);  // GET /v1/detected_wifi

  // Adds the routes above to the "/v1" group: download_logs behind the device-token check,
  // the others open. This object must outlive the router.
  void RegisterRoutes(http::Router& router);
  void RegisterWifiRoutes(http::Router& router);  // the three Wi-Fi routes, called by the above

  // Requests waiting for a running ping of `host`.
  size_t NetChecksWaitingForTest(const std::string& host) {
    return net_checks_.WaitingForTest(host);
  }
  // Holds the archive build as a running download would; downloads wait while it is held.
  std::unique_lock<std::mutex> HoldArchiveBuildForTest() {
    return std::unique_lock<std::mutex>(archive_mu_);
  }
  // Downloads waiting for another's archive build.
  size_t ArchiveBuildsWaitingForTest() const { return archive_waiters_.load(); }

 private:
  // The common part of get_crest_info and get_device_info.
  http::Response CrestInfo(bool with_network);

  device::DeviceDeps deps_;
  const http::Authenticator& auth_;
  db::Group<bool> net_checks_;  // keyed by host
  std::mutex archive_mu_;       // held while an archive is built
  std::atomic<size_t> archive_waiters_{0};
  device::WifiReport wifi_report_;
  struct ScanCache {
    std::mutex mu;  // held for a whole scan request
    std::vector<std::string> names;
    core::Clock::SteadyTime taken{};
  } scan_cache_;
};

}  // namespace keelbox::api::v1
