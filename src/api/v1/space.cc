/*
 * Answers one read-only route: each request asks the space report for fresh figures and copies
 * them into a JSON object, with one nested object per bucket. This code caches nothing between
 * requests; the handler reaches the report through the captured `this`.
 */
#include "api/v1/space.h"

#include "http/json.h"

namespace keelbox::api::v1 {

void Space::RegisterRoutes(http::Router& router) {
  router.Group("/v1/space").Add(http::Method::kGet, "/info", http::Auth::kDevice,
                                http::Runs::kMayBlock,
                                [this](http::Request& r) { return SpaceInfo(r); });
}

http::Response Space::SpaceInfo(http::Request&) {
  const mining::SpaceFigures f = report_.SpaceInfo();
  // Stays JSON null when the report carries no bucket list, so a client can tell that case from an
  // empty list, which is sent as [].
  nlohmann::ordered_json map = nullptr;
  if (f.local_data_map) {
    map = nlohmann::ordered_json::array();
    for (const auto& b : *f.local_data_map) {
      map.push_back({{"bucket", b.bucket},
                     {"endpoint", b.endpoint},
                     {"sizeInBytes", b.size_in_bytes},
                     {"usedInBytes", b.used_in_bytes},
                     {"remainInBytes", b.remain_in_bytes},
                     {"isAutoEncrypt", b.is_auto_encrypt},
                     {"id", b.id}});
    }
  }
  // ordered_json sends the keys in the order written here; plain nlohmann::json would sort them.
  return http::Success(nlohmann::ordered_json{{"total", f.total},
                                              {"ipfs", f.ipfs},
                                              {"lot", f.lot},
                                              {"local_data", f.local_data},
                                              {"mining_pool", f.mining_pool},
                                              {"remaining", f.remaining},
                                              {"local_data_map", std::move(map)},
                                              {"smbt_space", f.smbt_space}});
}

}  // namespace keelbox::api::v1
