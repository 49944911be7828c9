#pragma once

// The client of the CYFS OOD's local control interface (HTTP on 127.0.0.1:1320): its check and
// activation calls, and the access token that the OOD writes for them. Concurrent checks with
// the same token share one request and its answer.
//
//   addons::OodClient ood(platform.http, platform.clock, platform.paths);
//   auto token = ood.GetCyfsToken();
//   if (token) auto info = ood.CheckCyfs("", *token);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "db/singleflight.h"

namespace keelbox::addons {

inline constexpr std::string_view kOodHost = "127.0.0.1";
inline constexpr std::string_view kOodPort = "1320";
inline constexpr std::string_view kOodTokenPath = "/cyfs/data/ood-control/access-token";

struct CyfsDeviceInfo {
  std::string mac_address, model, device_sn, processor_brand;
  int64_t total_memory = 0, ssd_total_disk_space = 0, ssd_available_disk_space = 0,
          hdd_total_disk_space = 0, hdd_available_disk_space = 0;
  std::vector<std::string> private_ip_address;
};

struct CyfsAccessInfo {
  std::vector<std::string> addrs;
  std::string access_token;
};

struct CyfsBindInfo {
  std::string area, owner_id, name;
  int64_t index = 0;
  std::string unique_id, device_id, device;
};

// The OOD's answer to a check.
struct CyfsCheckInfo {
  bool activation = false;
  std::string check_status = "null";  // any JSON value, kept as its text
  CyfsDeviceInfo device_info;
  CyfsAccessInfo access_info;
  CyfsBindInfo bind_info;
};

// What the owner's CYFS wallet sends to bind the OOD.
struct BindItem {
  std::string owner;
  std::string desc;
  std::string sec;  // the binding secret: never logged
  int64_t index = 0;
};

// The answer decoded; missing members keep their zero values, a member of the wrong type is an
// error.
Result<CyfsCheckInfo> ParseCyfsCheckInfo(std::string_view body);
// The answer as JSON, the access token left out unless `with_token`.
std::string CyfsCheckInfoJson(const CyfsCheckInfo& info, bool with_token);

class OodClient {
 public:
  // Everything given must outlive the client. `port` is the OOD's (another one in tests).
  OodClient(core::HttpClient& http, core::Clock& clock, const core::Paths& paths,
            std::string port = std::string(kOodPort));

  // The text of the access-token file, unchanged. Logs a failure.
  Result<std::string> GetCyfsToken() const;
  // The check call; `host` empty is 127.0.0.1. Logs a failure.
  Result<CyfsCheckInfo> CheckCyfs(std::string_view host, const std::string& token);
  // The activation call. Logs its outcome.
  Status ActivateVood(std::string_view host, std::string_view token, const BindItem& item);

  size_t ChecksWaitingForTest(const std::string& token) {
    return checks_.WaitingForTest("access_token_" + token);
  }

 private:
  std::string Url(std::string_view host, std::string_view call, std::string_view token) const;
  core::HttpHeaders Timestamp() const;

  core::HttpClient& http_;
  core::Clock& clock_;
  const core::Paths& paths_;
  std::string port_;
  db::Group<CyfsCheckInfo> checks_;  // keyed "access_token_<token>"
};

}  // namespace keelbox::addons
