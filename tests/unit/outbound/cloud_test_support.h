#pragma once

// A device configuration and cloud deps pointing at a FakeCloud, for the tests of the cloud
// clients and of what calls them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "outbound/cloud_http.h"
#include "zconfig.pb.h"

namespace keelbox::outbound::testing {

inline const std::string kUserKey =
    "user-token-key-0123456789abcdef0123456789abcdef0123456789abcdefg";
inline const std::string kPlatformToken = "platform-sign-16";

// Points the cloud URLs of `z` at `cloud`.
inline void PointAt(proto::ZConfig& z, const fakes::FakeCloud& cloud) {
  z.mutable_deploy()->set_tesselip("http://127.0.0.1");
  z.mutable_deploy()->set_tesselport(std::to_string(cloud.port()));
  z.mutable_deploy()->set_zeph_platform(cloud.url());
}

// The headers of a recorded request that the daemon sets, in the order they arrived.
inline std::vector<std::string> OwnHeaders(const fakes::HttpFakeServer::Request& r) {
  static const char* const kOwn[] = {"Content-Type", "timestamp", "device_id",
                                     "signature",    "inner",     "Authorization"};
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    for (const char* own : kOwn) {
      if (name == own) out.push_back(name);
    }
  }
  return out;
}

// A fake cloud, its clients (a real curl transport with short limits) and the deps.
struct CloudRig {
  explicit CloudRig(const core::Clock& clock, ClientLimits limits = {})
      : http(curl, limits), deps{zconfig, env, paths, clock, http} {
    env.user_token_key = kUserKey;
    env.platform_sign_token = kPlatformToken;
    PointAt(zconfig, cloud);
  }

  fakes::FakeCloud cloud{{.user_token_key = kUserKey, .platform_sign_token = kPlatformToken}};
  proto::ZConfig zconfig;
  core::EnvSettings env;
  core::Paths paths{"/nonexistent-keelbox-root"};
  core::CurlHttpClient curl;
  CloudHttp http;
  CloudDeps deps;
};

}  // namespace keelbox::outbound::testing
