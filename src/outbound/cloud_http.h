#pragma once

// The HTTP clients of the requests to the maker's cloud services, by kind:
//
//   plain       the default transport (connections kept and reused by the process-wide client)
//   pooled(n)   a transport of its own keeping at most 10 idle connections for n seconds
//   short       the default transport with an overall time limit of 3 seconds
//   limited     the default transport with an overall time limit of 30 seconds (mining pools,
//               head controller)
//
// Every kind has an overall time limit: plain and pooled requests are bound too (30 seconds by
// default), so that a cloud that accepts a connection and then hangs costs a request at most
// that long. Server certificates are verified by every kind.
//
//   auto http = outbound::CloudHttp::Curl(platform.http);   // production
//   outbound::CloudHttp http(test_client, {.plain = 200ms}); // tests: every kind on one client

#include <chrono>
#include <memory>

#include "core/error.h"
#include "core/http_client.h"

namespace keelbox::core {
class Clock;
class Paths;
struct EnvSettings;
}  // namespace keelbox::core
namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::outbound {

enum class ClientKind : unsigned char { kPlain, kPooled30, kPooled10, kShort, kLimited };

// The overall time limit of each kind.
struct ClientLimits {
  std::chrono::milliseconds plain{30000};
  std::chrono::milliseconds pooled{30000};
  std::chrono::milliseconds short_limit{3000};
  std::chrono::milliseconds limited{30000};
};

class CloudHttp {
 public:
  // Every kind on `all` (which must outlive this object), with the given limits.
  explicit CloudHttp(core::HttpClient& all, ClientLimits limits = {});
  // Plain, short and limited requests on `default_transport` (which must outlive the result);
  // the two pooled kinds on curl transports of their own.
  static std::unique_ptr<CloudHttp> Curl(core::HttpClient& default_transport,
                                         ClientLimits limits = {});
  ~CloudHttp();
  CloudHttp(const CloudHttp&) = delete;
  CloudHttp& operator=(const CloudHttp&) = delete;

  // Sends `request` on the transport of `kind` with that kind's time limit.
  Result<core::HttpResponse> Do(ClientKind kind, core::HttpRequest request) const;

  const ClientLimits& limits() const { return limits_; }

 private:
  CloudHttp(core::HttpClient& plain, std::unique_ptr<core::HttpClient> pooled30,
            std::unique_ptr<core::HttpClient> pooled10, ClientLimits limits);

  core::HttpClient& plain_;
  std::unique_ptr<core::HttpClient> owned30_;
  std::unique_ptr<core::HttpClient> owned10_;
  core::HttpClient& pooled30_;
  core::HttpClient& pooled10_;
  ClientLimits limits_;
};

}  // namespace keelbox::outbound

namespace keelbox::outbound {

// What every request to the cloud services reads; every reference must outlive its users.
struct CloudDeps {
  const proto::ZConfig& zconfig;  // deploy.zeph_platform, deploy.tesselIp, deploy.tesselPort
  const core::EnvSettings& env;   // the signing secrets
  const core::Paths& paths;       // the device-type file
  const core::Clock& clock;       // request timestamps
  const CloudHttp& http;
};

}  // namespace keelbox::outbound
