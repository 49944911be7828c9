#pragma once

#include <map>
#include <string>
#include <string_view>

#include "appliance/box_context.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"
#include "db/db.h"

namespace keelbox::appliance {

// Deploy type -> base URL of the installer packages; "normal" serves the types without an
// entry of their own.
using PackageInfo = std::map<std::string, std::string>;

inline constexpr std::string_view kPackageInfoPath = "/keelbox_package_info";

// GET of `base_url` + "/keelbox_package_info" with a 3-second limit. A transport failure is
// tried again after 0.5 seconds, three attempts in all ("failed to fetch data after retries");
// an answer other than 200 fails at once ("failed to fetch package info"), as does a body that
// is not a JSON object of texts.
Result<PackageInfo> FetchPackageData(core::HttpClient& http, core::Clock& clock,
                                     std::string_view base_url);

// The base URL of the installer packages for a deploy type: `deploy.package_path` in test mode
// or whenever the package information cannot be had; otherwise the type's entry, else the
// "normal" entry, else empty.
std::string GetPackagePath(const BoxContext& box, std::string_view deploy_type);

// The deploy type of the stack: the `deploy_type` of the first service row; empty when there
// is none or the read fails.
std::string GetPackageType(db::Db& db);

}  // namespace keelbox::appliance
