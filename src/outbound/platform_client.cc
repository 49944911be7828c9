/*
 * Turns each platform operation into one HTTP exchange and reduces the answer to a status, a
 * message or a small struct. The POST functions build a JSON body, have detail::PlatformPost make
 * the request and pass it to the local Send, which uses the plain client; GetSpaceData builds its
 * own request for the short client. Some functions accept whatever decodes as JSON, while
 * BindTesselDataToZeph and GetSpaceData also need HTTP status 200 and a code of 200 inside the
 * JSON. No state is kept here between calls.
 */
#include "outbound/platform_client.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "outbound/cloud_request.h"

namespace keelbox::outbound {

using detail::Json;

namespace {

constexpr std::string_view kPathCrestDetailSync = "/zephmgr/device/crest_detail_sync";
constexpr std::string_view kPathCheckCrest = "/zephmgr/device/check_crest";
constexpr std::string_view kPathCancelStake = "/zephmgr/device/cancel_stake_crest_miner";
constexpr std::string_view kPathStakeSync = "/zephmgr/device/crest_miner_stake_sync";
constexpr std::string_view kPathBindCrest = "/zephmgr/device/bind_crest";
constexpr std::string_view kPathUnbindCrest = "/zephmgr/device/unbind_crest";
// Unlike the other paths this one ends inside the query string, so the device id has to be
// appended directly after it.
constexpr std::string_view kPathStakeData = "/zephmgr/device/get_stake_data?device_id=";

// RequestBody.
std::string RequestBody(std::string_view device_id, std::string_view email,
                        std::string_view user_uuid) {
  // The four fields are set even when a caller has no value for them: CancelCrestMinerStakeSync
  // passes an empty email and user_uuid. The "inner" value is the text "true", not a JSON boolean.
  Json body = Json::object();
  body["device_id"] = device_id;
  body["email"] = email;
  body["user_uuid"] = user_uuid;
  body["inner"] = "true";
  return detail::Dump(body);
}

// Sends a platform POST on the plain client; a transport failure is logged after `prefix`.
Result<core::HttpResponse> Send(const CloudDeps& deps, core::HttpRequest req,
                                std::string_view prefix) {
  return detail::Send(deps, ClientKind::kPlain, std::move(req), prefix);
}

// Decodes a whole answer whose status is not examined; a decode failure is logged after
// `prefix` and returned.
Result<Json> DecodeLogged(const core::HttpResponse& resp, std::string_view prefix) {
  auto answer = detail::Decode(resp.body);
  if (!answer) log::Error(prefix, answer.error());
  return answer;
}

}  // namespace

// Success means that a JSON answer arrived: neither the HTTP status nor any field of the answer is
// examined, and its content goes no further than the log.
Status SyncCrestDetail(const CloudDeps& deps, std::string_view device_id,
                       std::string_view ipaddress) {
  constexpr std::string_view kPrefix = "sync crest detail failed :";
  log::Infof("sync crest detail,deviceId is %s,ipaddress is %s", device_id, ipaddress);
  Json body = Json::object();
  body["device_id"] = device_id;
  body["ip_address"] = ipaddress;
  // The inner argument goes with the body: it is true in the calls whose JSON has an "inner" field
  // and false in those without one, as here. Keep the two in step.
  auto resp = Send(deps,
                   detail::PlatformPost(deps, kPathCrestDetailSync, device_id, detail::Dump(body),
                                        /*inner=*/false),
                   kPrefix);
  if (!resp) return std::unexpected(resp.error());
  auto answer = DecodeLogged(*resp, kPrefix);
  if (!answer) return std::unexpected(answer.error());
  log::Infof("sync crest detail result is %s", detail::Dump(*answer));
  return {};
}

Result<CrestCheck> CheckCrest(const CloudDeps& deps, std::string_view device_id,
                              std::string_view user_uuid) {
  constexpr std::string_view kPrefix = "check crest failed :";
  log::Infof("check crest info from zephmgr ,deviceId is %s,userUuid is %s", device_id, user_uuid);
  auto resp = Send(deps,
                   detail::PlatformPost(deps, kPathCheckCrest, device_id,
                                        RequestBody(device_id, "", user_uuid), /*inner=*/true),
                   kPrefix);
  if (!resp) return std::unexpected(resp.error());
  auto answer = DecodeLogged(*resp, kPrefix);
  if (!answer) return std::unexpected(answer.error());
  log::Infof("check crest result is %s", detail::Dump(*answer));
  // Only the nested "result" object is read; anything beside it, such as a code or message,
  // reaches the log but not the caller.
  const Json& result = detail::ObjectOf(*answer, "result");
  return CrestCheck{detail::BoolOf(result, "bind_vrel"), detail::TextOf(result, "error"),
                    detail::NumberOf(result, "device_balance")};
}

Result<std::string> CancelCrestMinerStakeSync(const CloudDeps& deps, std::string_view device_id) {
  constexpr std::string_view kPrefix = "cancel crest miner stake sync failed :";
  log::Infof("cancel crest miner stake sync,deviceId is %s", device_id);
  auto resp = Send(deps,
                   detail::PlatformPost(deps, kPathCancelStake, device_id,
                                        RequestBody(device_id, "", ""), /*inner=*/true),
                   kPrefix);
  if (!resp) return std::unexpected(resp.error());
  auto answer = DecodeLogged(*resp, kPrefix);
  if (!answer) return std::unexpected(answer.error());
  // No HTTP status or code is compared on the way here, so a returned message does not by itself
  // mean that the stake was withdrawn; the caller has to judge the text.
  return detail::TextOf(*answer, "message");
}

Result<std::string> CrestMinerStakeSync(const CloudDeps& deps, std::string_view device_id,
                                        std::string_view stake_status, std::string_view memo,
                                        std::string_view /*inner*/, std::string_view peer_id) {
  Json body = Json::object();
  body["device_id"] = device_id;
  body["stake_status"] = stake_status;
  body["memo"] = memo;
  body["inner"] = "true";  // the platform only takes the device's own reports
  body["peer_id"] = peer_id;
  // Serialised once so that the logged text and the sent body are the same; it is logged before
  // std::move gives it away.
  std::string text = detail::Dump(body);
  log::Infof("crest miner stake sync,data is %s", text);
  auto resp = Send(deps,
                   detail::PlatformPost(deps, kPathStakeSync, device_id, std::move(text),
                                        /*inner=*/true),
                   "crest miner stake sync failed :");
  if (!resp) return std::unexpected(resp.error());
  // An empty body is caught before decoding so that it gets an error text of its own.
  if (resp->body.empty()) {
    log::Error("Response body is empty");
    return detail::AnswerError("response body is empty");
  }
  log::Infof("Response body: %s", log::Excerpt(resp->body));
  auto answer = detail::Decode(resp->body);
  if (!answer) {
    log::Errorf("Failed to unmarshal JSON: %s, body: %s", answer.error(), log::Excerpt(resp->body));
    return std::unexpected(answer.error());
  }
  std::string message = detail::TextOf(*answer, "message");
  log::Infof("Parsed response: %s", detail::Dump(*answer));
  log::Infof("crest miner stake sync result is %s", message);
  return message;
}

Status BindTesselDataToZeph(const CloudDeps& deps, std::string_view device_id,
                            std::string_view user_uuid, std::string_view email,
                            std::string_view peer_id, std::string_view bind_type) {
  log::Infof("bind tessel data to zeph ,bind is %s", bind_type);
  if (device_id.empty()) {
    log::Error("No valid device id");
    return Fail(ErrorKind::kInvalidArgument, "no valid device id");
  }
  // Only the exact text "unbind" deregisters. The comparison is case-sensitive and has no error
  // branch, so "bind", "Unbind" and an empty bind_type all take the bind path.
  const std::string_view path = bind_type == kBindTypeUnbind ? kPathUnbindCrest : kPathBindCrest;
  log::Infof("bind tessel to zeph url is %s", detail::PlatformUrl(deps, path));
  Json body = Json::object();
  body["device_id"] = device_id;
  body["user_uuid"] = user_uuid;
  body["email"] = email;
  body["peer_id"] = peer_id;
  std::string text = detail::Dump(body);
  log::Infof("jst is %s", text);
  auto resp = Send(deps, detail::PlatformPost(deps, path, device_id, std::move(text), false),
                   "sync crest info failed :");
  if (!resp) return std::unexpected(resp.error());
  // Shared by both refusals below. With HTTP 503 it carries 503 and the raw body; with HTTP 200
  // and a JSON code of 500 it carries 200, the HTTP status, and the answer's message.
  constexpr std::string_view kRefused = "failed to sync crest info to zeph,status_code %d, err: %s";
  if (resp->status != 200) {
    return detail::AnswerError(core::Sprintf(kRefused, resp->status, resp->body));
  }
  auto answer = detail::Decode(resp->body);
  if (!answer) {
    log::Error("Failed to decode response body: ", answer.error());
    return std::unexpected(answer.error());
  }
  log::Infof("bind zeph responseData is %s", detail::Dump(*answer));
  if (detail::IntOf(*answer, "code") != 200) {
    return detail::AnswerError(
        core::Sprintf(kRefused, resp->status, detail::TextOf(*answer, "message")));
  }
  log::Info("sync crest info to zeph successful");
  return {};
}

// The checks run in an order where each needs the one before: transport, HTTP status, JSON, then
// the answer's code. A transport failure becomes kUnavailable with the cause in its text; the
// later failures go through detail::AnswerError.
Result<SpaceData> GetSpaceData(const CloudDeps& deps, std::string_view device_id) {
  log::Infof("get space data,device id is %s", device_id);
  core::HttpRequest req;
  req.url = detail::PlatformUrl(deps, kPathStakeData);
  req.url += device_id;
  auto resp = deps.http.Do(ClientKind::kShort, std::move(req));
  if (!resp) {
    return Fail(ErrorKind::kUnavailable, core::Sprintf("failed to send request: %v", resp.error()));
  }
  if (resp->status != 200) {
    return detail::AnswerError(core::Sprintf("unexpected status code: %d", resp->status));
  }
  auto answer = detail::Decode(resp->body);
  if (!answer) {
    return detail::AnswerError(core::Sprintf("failed to parse JSON response: %v", answer.error()));
  }
  if (detail::IntOf(*answer, "code") != 200) {
    return detail::AnswerError(core::Sprintf("API error: %s", detail::TextOf(*answer, "message")));
  }
  const Json& result = detail::ObjectOf(*answer, "result");
  // The values fill SpaceData by position, so reordering its three string members would swap them
  // without a compile error.
  SpaceData data{detail::TextOf(result, "space"), detail::TextOf(result, "stake_asset"),
                 detail::TextOf(result, "status")};
  log::Infof("zeph space is %s,stake vrel is %s,status is %s", data.space, data.stake_asset,
             data.status);
  return data;
}

}  // namespace keelbox::outbound
