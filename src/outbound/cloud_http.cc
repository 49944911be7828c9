/*
 * Routes each cloud request to one of three transports and gives it the time limit of its kind.
 * The transports are fixed at construction, either all the same client or two owned pooled ones
 * beside the default, and Do only selects among them.
 */
#include "outbound/cloud_http.h"

#include <utility>

namespace keelbox::outbound {

namespace {

std::unique_ptr<core::HttpClient> PooledTransport(std::chrono::seconds idle_age) {
  core::CurlHttpClient::Options options;
  options.max_idle_handles = 10;
  options.max_idle_connection_age = idle_age;
  return std::make_unique<core::CurlHttpClient>(std::move(options));
}

}  // namespace

CloudHttp::CloudHttp(core::HttpClient& all, ClientLimits limits)
    : plain_(all), pooled30_(all), pooled10_(all), limits_(limits) {}

// The references bind to the objects the owning pointers hold, so `owned30_` and `owned10_` must
// be declared before `pooled30_` and `pooled10_`, and neither pointer may be null.
CloudHttp::CloudHttp(core::HttpClient& plain, std::unique_ptr<core::HttpClient> pooled30,
                     std::unique_ptr<core::HttpClient> pooled10, ClientLimits limits)
    : plain_(plain),
      owned30_(std::move(pooled30)),
      owned10_(std::move(pooled10)),
      pooled30_(*owned30_),
      pooled10_(*owned10_),
      limits_(limits) {}

CloudHttp::~CloudHttp() = default;

std::unique_ptr<CloudHttp> CloudHttp::Curl(core::HttpClient& default_transport,
                                           ClientLimits limits) {
  // Uses `new` because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<CloudHttp>(
      new CloudHttp(default_transport, PooledTransport(std::chrono::seconds(30)),
                    PooledTransport(std::chrono::seconds(10)), limits));
}

Result<core::HttpResponse> CloudHttp::Do(ClientKind kind, core::HttpRequest request) const {
  // Kinds that do not pick a pooled client stay on the plain one. Whatever timeout the caller put
  // in the request is overwritten.
  core::HttpClient* client = &plain_;
  switch (kind) {
    case ClientKind::kPlain:
      request.timeout = limits_.plain;
      break;
    case ClientKind::kPooled30:
      client = &pooled30_;
      request.timeout = limits_.pooled;
      break;
    case ClientKind::kPooled10:
      client = &pooled10_;
      request.timeout = limits_.pooled;
      break;
    case ClientKind::kShort:
      request.timeout = limits_.short_limit;
      break;
    case ClientKind::kLimited:
      request.timeout = limits_.limited;
      break;
  }
  return client->Do(request);
}

}  // namespace keelbox::outbound
