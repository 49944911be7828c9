#pragma once

// The device information routes of the "/v1" group: what the device is, the state of its
// storage stack, whether the maker's server can be reached, how its containers are doing, and
// its log files as one zip archive. None of them answers with an error envelope: a failed
// database read is logged and its fields stay empty.
//
//   api::v1::Crest crest(device::DeviceDeps{app.platform, *app.db, *app.zconfig});
//   crest.RegisterRoutes(app.http->Routes());  // crest must outlive the server

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/command_runner.h"
#include "core/error.h"
#include "device/identity.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace keelbox::proto {
class ZConfig;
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
inline constexpr std::string_view kMsgDownloadLogFailed = "download log failed is %s";

// The `device_type` of the accounts of this device.
inline constexpr std::string_view kLocalAccountType = "tessel_crest";

// The container listing and the one-word states of CleanContainerStatus.
inline constexpr std::string_view kDockerStatusFormat = "{{.Names}}: {{.Status}}";
inline constexpr std::string_view kContainerUp = "Up";
inline constexpr std::string_view kContainerExited = "Exited";
inline constexpr std::string_view kContainerFailed = "Failed";
inline constexpr std::string_view kContainerUnknown = "Unknown";

// Container name to status text, in name order.
using ContainerStatusMap = std::map<std::string, std::string>;

class ICrest {
 public:
  virtual ~ICrest() = default;

  virtual http::Response GetCrestInfo(http::Request& req) = 0;         // GET /v1/get_crest_info
  virtual http::Response GetServiceInfo(http::Request& req) = 0;       // GET /v1/get_service_info
  virtual http::Response DetectedNet(http::Request& req) = 0;          // GET /v1/detected_net
  virtual http::Response GetDeviceInfo(http::Request& req) = 0;        // GET /v1/get_device_info
  virtual http::Response DownloadLogs(http::Request& req) = 0;         // GET /v1/download_logs
  virtual http::Response GetDeviceInfoDetail(http::Request& req) = 0;  // GET /v1/device
  virtual http::Response GetDockerInfo(http::Request& req) = 0;        // GET /v1/docker

  // Adds the routes above to the "/v1" group: download_logs behind the device-token check,
  // the others open. This object must outlive the router.
  void RegisterRoutes(http::Router& router);
};

class Crest final : public ICrest {
 public:
  // Everything in `deps` must outlive this object.
  explicit Crest(const device::DeviceDeps& deps);

  http::Response GetCrestInfo(http::Request& req) override;
  http::Response GetServiceInfo(http::Request& req) override;
  http::Response DetectedNet(http::Request& req) override;
  http::Response GetDeviceInfo(http::Request& req) override;
  // Builds the archive in memory; a failure ends the request through the fault guard (it
  // throws with the error text).
  http::Response DownloadLogs(http::Request& req) override;
  http::Response GetDeviceInfoDetail(http::Request& req) override;
  http::Response GetDockerInfo(http::Request& req) override;

 private:
  // The common part of get_crest_info and get_device_info.
  http::Response CrestInfo(bool with_network);

  device::DeviceDeps deps_;
};

// Reachability of the maker's server: one ping to `net_type` (deploy.repoDomain, without a
// leading "http://" or "https://", when empty) with 5 seconds to wait for the answer.
bool NetRepoWorkStatus(core::CommandRunner& runner, const core::Clock& clock,
                       const proto::ZConfig& zconfig, std::string_view net_type);

// "docker ps -a" as container name to status text; an error when docker cannot run or fails.
Result<ContainerStatusMap> GetDockerContainerStatus(core::CommandRunner& runner);
// Every status reduced to "Up", "Exited", "Failed" or "Unknown".
ContainerStatusMap CleanContainerStatus(const ContainerStatusMap& statuses);

// A zip archive of the trees under `dirs` (absolute paths, in this order), built in memory:
// each tree walked in lexical order, every directory an entry "<relative path>/" (the walked
// directory itself "./"), every regular file compressed with Deflate under its relative path.
// Symbolic links and other special files are left out, as are directories that do not exist.
// Entry names are not prefixed by their tree; a name that an earlier tree already gave is kept
// from that tree only. No entries at all give the empty archive.
Result<std::string> ZipLogDirectories(const std::vector<std::string>& dirs);

}  // namespace keelbox::api::v1
