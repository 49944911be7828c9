/*
 * Finds out where installer packages come from. FetchPackageData gets a table of deploy types and
 * URLs from the package-information server, and GetPackagePath picks one entry or falls back to
 * the configured path. GetPackageType reads the installed deploy type from the database.
 */
#include "appliance/package_info.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "zconfig.pb.h"

namespace keelbox::appliance {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr auto kRequestTimeLimit = 3000ms;
constexpr auto kRetryPause = 500ms;

}  // namespace

Result<PackageInfo> FetchPackageData(core::HttpClient& http, core::Clock& clock,
                                     std::string_view base_url) {
  core::HttpRequest request{.method = "GET",
                            .url = std::string(base_url) + std::string(kPackageInfoPath),
                            .timeout = kRequestTimeLimit};
  Result<core::HttpResponse> response;
  // Any HTTP answer ends the loop, even a 500; only a request without an answer is repeated. By
  // the constants the worst case is 3 x 3 s of requests plus 2 x 0.5 s of pauses, about 10 s, as
  // no pause follows the last attempt.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    response = http.Do(request);
    if (response) break;
    if (attempt < kAttempts) clock.Sleep(kRetryPause);
  }
  if (!response) return Fail(ErrorKind::kUnavailable, "failed to fetch data after retries");
  if (response->status != 200) return Fail(ErrorKind::kUnavailable, "failed to fetch package info");

  PackageInfo info;
  try {
    const auto doc = core::ParseJsonOrThrow(response->body);
    if (!doc.is_object()) {
      return Fail(ErrorKind::kInvalidArgument, "package info is not a JSON object");
    }
    // One entry that is not a text rejects the whole table, so callers never see a partly filled
    // one.
    for (const auto& [type, url] : doc.items()) {
      if (!url.is_string()) {
        return Fail(ErrorKind::kInvalidArgument,
                    "package info entry \"" + type + "\" is not a text");
      }
      info[type] = url.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
  return info;
}

std::string GetPackagePath(const BoxContext& box, std::string_view deploy_type) {
  log::Infof("get package path deploy type is %s", deploy_type);
  const auto& deploy = box.zconfig.deploy();
  // Test mode returns before the request, so it needs no server and never waits for the retries.
  if (core::IsTestMode(box.zconfig)) return deploy.package_path();

  auto data = FetchPackageData(box.http, box.clock, box.env.package_info_url);
  log::Infof("get package path data is %v", data ? *data : PackageInfo{});
  if (!data) {
    log::Infof("get package path err is %v", data.error());
    return deploy.package_path();
  }
  // With only {"normal": A} in the table, type "x" yields A. An entry that exists but is empty is
  // returned as it is, without trying "normal".
  if (auto it = data->find(std::string(deploy_type)); it != data->end()) return it->second;
  if (auto it = data->find("normal"); it != data->end()) return it->second;
  return "";
}

std::string GetPackageType(db::Db& db) {
  auto row = db.First<db::ServiceEntity>();
  return row ? row->deploy_type : "";
}

}  // namespace keelbox::appliance
