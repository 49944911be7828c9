/*
 * Sends a device's registration and removal to a mining pool and turns the replies into a Status.
 * RegisterMiner and DeleteMiner get the base URL from PoolAddress, build their request and hand it
 * to SendToPool, which lets PoolAnswer judge the reply. The message of a 400 reply must reach the
 * caller unchanged, because the removal job compares it with kMsgPoolMinerNotFound.
 */
#include "mining/pool_client.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/format.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "outbound/device_cloud_client.h"
#include "security/sign.h"
#include "zconfig.pb.h"

namespace keelbox::mining {
namespace {

constexpr std::string_view kPathRegister = "/api/v1/minerManage/tessel_miner_register";
constexpr std::string_view kPathCrestMiner = "/api/v1/minerManage/crest_miner/";

std::string UnixSeconds(const MiningDeps& deps) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(deps.conf.box.clock.Now().time_since_epoch())
          .count());
}

// The pool's answer: 200 passes, 400 carries {"code", "message"}, anything else is a status.
Status PoolAnswer(const core::HttpResponse& resp) {
  // Exactly 200 passes; other success codes such as 201 or 204 end in the status error below.
  if (resp.status == 200) return {};
  if (resp.status == 400) {
    auto body = core::ParseJson(resp.body);
    if (!body.is_object()) {
      return Fail(ErrorKind::kUnavailable,
                  core::Sprintf("failed to parse error response: %s", "invalid JSON body"));
    }
    auto it = body.find("message");
    // A missing message, or one that is not a string, gives an error with empty text. Without the
    // is_string test, get would throw on a number or null.
    return Fail(ErrorKind::kUnavailable,
                it != body.end() && it->is_string() ? it->get<std::string>() : std::string());
  }
  return Fail(ErrorKind::kUnavailable,
              core::Sprintf("failed to post, status_code %d", resp.status));
}

// Sends `req` on the 30-second client; a transport error is logged after `error_prefix`.
Status SendToPool(const MiningDeps& deps, core::HttpRequest req, std::string_view error_prefix,
                  std::string_view success) {
  auto resp = deps.cloud.http.Do(outbound::ClientKind::kLimited, std::move(req));
  if (!resp) {
    log::Error(error_prefix, resp.error());
    return std::unexpected(std::move(resp.error()));
  }
  // A refusal by the pool is returned without a log line; the join and removal jobs log it
  // themselves.
  if (auto st = PoolAnswer(*resp); !st) return st;
  log::Info(success);
  return {};
}

}  // namespace

Result<std::string> PoolAddress(const MiningDeps& deps, std::string_view default_address,
                                std::string_view pool_name) {
  std::string address(default_address);
  if (!pool_name.empty()) {
    auto resolved = outbound::GetMinerAddress(deps.cloud, pool_name);
    // A failed lookup does not fall back to default_address.
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    address = std::move(*resolved);
  }
  // Tested after both sources, since a lookup can succeed with an empty address too. Without it
  // the request URL would be a bare path.
  if (address.empty()) return Fail(ErrorKind::kNotFound, std::string(kMsgPoolAddressMissing));
  return address;
}

std::string PoolSignature(std::string_view pool_sign_token, std::string_view timestamp,
                          std::string_view device_id) {
  // The same digest as the platform's requests, over the pool's token.
  return security::GetSign(timestamp, device_id, security::kSignTypePlatform, pool_sign_token, {});
}

Status RegisterMiner(const MiningDeps& deps, std::string_view default_address,
                     std::string_view pool_name, std::string body) {
  // Returns before the address lookup, so a closed pool costs no cloud request either. The join
  // job takes this success like a real one and sets the share to "finish".
  if (deps.conf.box.zconfig.deploy().poolclosed()) return {};
  auto address = PoolAddress(deps, default_address, pool_name);
  if (!address) return std::unexpected(std::move(address.error()));
  core::HttpRequest req{
      .method = "POST",
      .url = *address + std::string(kPathRegister),
      .headers = {{"timestamp", UnixSeconds(deps)}, {"Content-Type", "application/json"}},
      .body = std::move(body)};
  return SendToPool(deps, std::move(req), "RegisterMiner error is :", "RegisterMiner successful");
}

Status DeleteMiner(const MiningDeps& deps, std::string_view default_address,
                   std::string_view device_id, std::string_view pool_name) {
  if (deps.conf.box.zconfig.deploy().poolclosed()) return {};
  auto address = PoolAddress(deps, default_address, pool_name);
  if (!address) return std::unexpected(std::move(address.error()));
  const std::string url = *address + std::string(kPathCrestMiner) + std::string(device_id);
  log::Infof("delete miner url is %s", url);
  // One value serves both the header and the signature. Reading the clock twice could cross a
  // second boundary, and the digest would then no longer match the timestamp sent with it.
  const std::string timestamp = UnixSeconds(deps);
  core::HttpRequest req{.method = "DELETE",
                        .url = url,
                        .headers = {{"timestamp", timestamp},
                                    {"Content-Type", "application/json"},
                                    {"signature", PoolSignature(deps.conf.box.env.pool_sign_token,
                                                                timestamp, device_id)}}};
  return SendToPool(deps, std::move(req), "delete miner error is :", "delete miner successful");
}

}  // namespace keelbox::mining
