/*
 * Talks to the device cloud: checks ids, looks up a pool address, binds and unbinds orders, and
 * pushes device, app and wifi data. The pushes and the unbind go through Post and StatusOk, and
 * the lookups through CheckGet. BindTesselData uses Post but reads the answer itself, because it
 * needs a value from it. No state is held here, so the calls do not depend on each other's order
 * within this code.
 */
#include "outbound/device_cloud_client.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "device/device_type.h"
#include "outbound/cloud_request.h"

namespace keelbox::outbound {

using detail::Json;
using detail::Send;

namespace {

constexpr std::string_view kPathCheckUuid = "/api/vps/check_uuid";
constexpr std::string_view kPathCheckUuidType = "/api/vps/check_uuid_type";
constexpr std::string_view kPathMinerAddress = "/api/miner_pool/get_mp_address";
constexpr std::string_view kPathSyncOrder = "/api/accounts/sync_crest_order";
constexpr std::string_view kPathBindOrder = "/api/vps/bind_crest_order";
constexpr std::string_view kPathUnbindOrder = "/api/vps/unbind_crest_order";
constexpr std::string_view kPathSyncApp = "/api/accounts/sync_app_order";
constexpr std::string_view kPathSyncWifi = "/api/vps/sync_device_wifi";

// Shared by SyncTesselData and SyncAppSoftData, so a transport failure of either logs the same
// prefix.
constexpr std::string_view kSyncPrefix = "sync tessel failed :";
constexpr std::string_view kFalseResult = "tessel request returned false result";

// Used in the middle of both body builders. The JSON type keeps insertion order, so the place of
// the call decides where these members appear in the sent text.
void AddServiceStates(Json& j, const ServiceStates& s) {
  j["cbs_state"] = s.cbs_state;
  j["ipfs_state"] = s.ipfs_state;
  j["cyfs_state"] = s.cyfs_state;
  j["ipfs_service_state"] = s.ipfs_service_state;
  j["cyfs_service_state"] = s.cyfs_service_state;
  j["device_id_real"] = s.device_id_real;
}

// Members are sent in the order they are assigned here. The result holds the tokens in clear, so
// the log gets it through DumpMasked.
Json BindJson(const BindTesselItem& i) {
  Json j = Json::object();
  j["email"] = i.email;
  j["tessel_crest_name"] = i.tessel_crest_name;
  j["dedicatedip"] = i.dedicatedip;
  j["device_id"] = i.device_id;
  j["password"] = i.password;
  j["init_device_name"] = i.init_device_name;
  AddServiceStates(j, i.service);
  j["device_type"] = i.device_type;
  j["cbs_token"] = i.cbs_token;
  j["svc_state"] = i.svc_state;
  j["user_uuid"] = i.user_uuid;
  j["tessel_token"] = i.tessel_token;
  j["manufacturer"] = i.manufacturer;
  j["baseboard"] = i.baseboard;
  j["mac_address"] = i.mac_address;
  j["is_diy"] = i.is_diy;
  j["system_disk_size"] = i.system_disk_size;
  j["data_disk_size"] = i.data_disk_size;
  j["baseboard_uuid"] = i.baseboard_uuid;
  return j;
}

// A wider member set than BindJson, in its own order: the service states follow the email directly
// here, but come after `init_device_name` there.
Json SyncJson(const SyncItem& i) {
  Json j = Json::object();
  j["email"] = i.email;
  AddServiceStates(j, i.service);
  j["device_type"] = i.device_type;
  j["cbs_token"] = i.cbs_token;
  j["device_id"] = i.device_id;
  j["ipaddress"] = i.ipaddress;
  j["port"] = i.port;
  j["device_name"] = i.device_name;
  j["init_device_name"] = i.init_device_name;
  j["peer_id"] = i.peer_id;
  j["rpc"] = i.rpc;
  j["tessel_token"] = i.tessel_token;
  j["svc_state"] = i.svc_state;
  j["order_id"] = i.order_id;
  j["version"] = i.version;
  j["domain"] = i.domain;
  j["full_domain_name"] = i.full_domain_name;
  j["manufacturer"] = i.manufacturer;
  j["baseboard"] = i.baseboard;
  j["product_name"] = i.product_name;
  j["mac_address"] = i.mac_address;
  j["is_diy"] = i.is_diy;
  j["system_disk_size"] = i.system_disk_size;
  j["data_disk_size"] = i.data_disk_size;
  j["tessel_id"] = i.tessel_id;
  j["miner_pool_name"] = i.miner_pool_name;
  j["my_file_count"] = i.my_file_count;
  j["my_file_total"] = i.my_file_total;
  j["share_file_count"] = i.share_file_count;
  j["share_file_total"] = i.share_file_total;
  j["baseboard_uuid"] = i.baseboard_uuid;
  j["task"] = i.task;
  j["wallet_addr"] = i.wallet_addr;
  j["wallet_version"] = i.wallet_version;
  j["mpd_version"] = i.mpd_version;
  j["stake"] = i.stake;
  return j;
}

// A device-cloud POST with the headers "timestamp", then "signature" (signed over the
// timestamp and `signed_id`) or "Authorization" ("bearer " and `user_token`).
struct PostAuth {
  std::string_view signed_id{};
  std::string_view user_token{};
  // Takes precedence: when set, `user_token` is ignored. With neither set, the request carries
  // just its timestamp.
  bool sign = false;
};
core::HttpRequest Post(const CloudDeps& deps, std::string_view path, std::string body,
                       PostAuth auth) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = detail::DeviceCloudUrl(deps, path);
  req.body = std::move(body);
  std::string timestamp = detail::Timestamp(deps);
  if (auth.sign) {
    // Signed before the timestamp is moved into its header; the other way round, the signature
    // would cover a moved-from string. The empty type selects the device cloud's form of
    // signature.
    std::string signature = detail::Sign(deps, timestamp, auth.signed_id, "");
    req.headers.emplace_back("timestamp", std::move(timestamp));
    req.headers.emplace_back("signature", std::move(signature));
  } else if (!auth.user_token.empty()) {
    req.headers.emplace_back("timestamp", std::move(timestamp));
    req.headers.emplace_back("Authorization", "bearer " + std::string(auth.user_token));
  } else {
    req.headers.emplace_back("timestamp", std::move(timestamp));
  }
  return req;
}

// A POST whose success is status 200: logs `ok`, or returns `refused` with the status and the
// raw answer.
Status StatusOk(const CloudDeps& deps, ClientKind kind, core::HttpRequest req,
                std::string_view prefix, std::string_view ok, std::string_view refused) {
  auto resp = Send(deps, kind, std::move(req), prefix);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return detail::AnswerError(core::Sprintf(refused, resp->status, resp->body));
  }
  log::Info(ok);
  return {};
}

// A GET check: "timestamp" header, query pairs in order; the answer's "data" when status is 200
// and "result" is true.
Result<Json> CheckGet(const CloudDeps& deps, ClientKind kind, std::string_view path,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> query,
                      std::string_view prefix, std::string_view bad_status) {
  core::HttpRequest req;
  req.url = detail::DeviceCloudUrl(deps, path);
  // The first pair follows "?", later ones "&": miner_type "23" and name "a b" give
  // "?miner_type=23&name=a+b".
  char sep = '?';
  for (const auto& [key, value] : query) {
    req.url += sep;
    req.url += detail::FormEscape(key);
    req.url += '=';
    req.url += detail::FormEscape(value);
    sep = '&';
  }
  req.headers.emplace_back("timestamp", detail::Timestamp(deps));
  auto resp = Send(deps, kind, std::move(req), prefix);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return detail::AnswerError(core::Sprintf(bad_status, resp->status));
  }
  auto answer = detail::Decode(resp->body);
  if (!answer) {
    log::Error(prefix, answer.error());
    return std::unexpected(answer.error());
  }
  // A missing "result", or one that is not a boolean, counts as false too.
  if (!detail::BoolOf(*answer, "result")) return detail::AnswerError(std::string(kFalseResult));
  // Copied into the result, because the reference points into `answer`, which ends with this
  // function. A missing "data" comes back as JSON null, not as an error.
  return detail::ObjectOf(*answer, "data");
}

}  // namespace

ServiceStates ServiceStatesOf(const db::ServiceEntity& row) {
  // Filled by position, so this order has to match the declaration order of ServiceStates;
  // swapping two fields of the same type would still compile.
  return ServiceStates{row.cbs_state,          row.ipfs_state,         row.cyfs_state,
                       row.ipfs_service_state, row.cyfs_service_state, row.device_id_real};
}

// Goes through the same builder and dump as BindTesselData, so the text equals the body sent
// there. Tokens are not masked in it.
std::string BindTesselItemJson(const BindTesselItem& item) { return detail::Dump(BindJson(item)); }
// Gives the body SyncTesselData would send, likewise unmasked.
std::string SyncItemJson(const SyncItem& item) { return detail::Dump(SyncJson(item)); }

Result<bool> CheckCrestIoUuid(const CloudDeps& deps, std::string_view uuid) {
  auto data = CheckGet(deps, ClientKind::kPooled30, kPathCheckUuid, {{"uuid", uuid}},
                       "check uuid failed :", "failed to check uuid, status_code %d");
  if (!data) return std::unexpected(data.error());
  // Here "data" is itself the answer. Null or another type reads as false, so a malformed reply
  // looks like a negative check and not like an error.
  return data->is_boolean() && data->get<bool>();
}

Result<UuidType> CheckCrestIoUuidType(const CloudDeps& deps, std::string_view uuid) {
  auto data = CheckGet(deps, ClientKind::kPooled10, kPathCheckUuidType, {{"uuid", uuid}},
                       "check uuid failed :", "failed to check uuid type, status_code %d");
  if (!data) return std::unexpected(data.error());
  // Here "data" is an object, unlike in CheckCrestIoUuid. Missing members become false and an
  // empty type, still as a success.
  UuidType type{detail::BoolOf(*data, "check_result"), detail::TextOf(*data, "uuid_type")};
  log::Infof("check uuid result is %v,uuidType is %s", type.check_result, type.uuid_type);
  return type;
}

Result<std::string> GetMinerAddress(const CloudDeps& deps, std::string_view name) {
  const std::string type = device::GetDeviceType(deps.zconfig, deps.paths);
  // The cloud expects the device type as a code in text form; a type that is neither of the two is
  // sent as "0" instead of being refused.
  const std::string_view miner_type = type == device::kTypeCrest     ? "23"
                                      : type == device::kTypeCrestio ? "25"
                                                                     : "0";
  auto data = CheckGet(deps, ClientKind::kPooled30, kPathMinerAddress,
                       {{"miner_type", miner_type}, {"name", name}},
                       "get miner address failed :", "failed to get miner address, status_code %d");
  if (!data) return std::unexpected(data.error());
  // An answer without an address gives an empty text as a success, so callers have to test for it.
  return detail::TextOf(*data, "address");
}

Status SyncTesselData(const CloudDeps& deps, const SyncItem& item) {
  // One body serves both the log and the request: DumpMasked hides its tokens for the log, while
  // Dump gives the full text to send.
  const Json body = SyncJson(item);
  log::Infof("sync order data is %s,urlStr is %s", detail::DumpMasked(body),
             detail::DeviceCloudUrl(deps, kPathSyncOrder));
  return StatusOk(
      deps, ClientKind::kPooled30,
      Post(deps, kPathSyncOrder, detail::Dump(body), {.signed_id = item.device_id, .sign = true}),
      kSyncPrefix, "sync tessel info successful",
      "failed to sync tessel info ,status_code %d, err: %s");
}

Result<std::string> BindTesselData(const CloudDeps& deps, std::string_view user_token,
                                   const BindTesselItem& item) {
  const Json body = BindJson(item);
  log::Infof("bind tessel urlStr is %s,bind data is %s",
             detail::DeviceCloudUrl(deps, kPathBindOrder), detail::DumpMasked(body));
  // Sent directly and not through StatusOk, which would discard the answer holding the order
  // number.
  auto resp = Send(deps, ClientKind::kPlain,
                   Post(deps, kPathBindOrder, detail::Dump(body), {.user_token = user_token}),
                   "bind tessel failed :");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    // The log gets an excerpt of the body, whereas the returned error carries all of it.
    log::Errorf("bind crest failed is %s", log::Excerpt(resp->body));
    return detail::AnswerError(core::Sprintf("failed to bind tessel info ,status_code %d, err: %s",
                                             resp->status, resp->body));
  }
  auto answer = detail::Decode(resp->body);
  if (!answer) {
    log::Error("Failed to decode JSON: ", answer.error());
    return std::unexpected(answer.error());
  }
  log::Infof("bind responseData is %s", detail::Dump(*answer));
  // A second check after the HTTP status: the cloud can answer 200 and still refuse in the body. A
  // missing "code" reads as 0 and is a refusal as well; the error text is then whatever "error"
  // holds, possibly empty.
  if (detail::IntOf(*answer, "code") != 200) {
    return detail::AnswerError(detail::TextOf(*answer, "error"));
  }
  log::Info("bind tessel info successful");
  // If "data" or "order_sn" is missing, the bind still succeeds, with an empty order number.
  return detail::TextOf(detail::ObjectOf(*answer, "data"), "order_sn");
}

Status UnbindTesselData(const CloudDeps& deps, std::string_view email, std::string_view device_id,
                        std::string_view user_uuid, std::string_view user_token) {
  // The body names the user and the device, while the bearer header carries the user's token.
  // Unlike the bind, success depends on the HTTP status alone.
  Json body = Json::object();
  body["email"] = email;
  body["device_id"] = device_id;
  body["user_uuid"] = user_uuid;
  return StatusOk(deps, ClientKind::kPlain,
                  Post(deps, kPathUnbindOrder, detail::Dump(body), {.user_token = user_token}),
                  "unbind tessel failed :", "unbind tessel info successful",
                  "failed to unbind tessel info ,status_code %d, err: %s");
}

Status SyncAppSoftData(const CloudDeps& deps, std::string_view name, std::string_view version,
                       std::string_view state, std::string_view order_sn) {
  Json body = Json::object();
  body["name"] = name;
  body["version"] = version;
  body["state"] = state;
  body["order_sn"] = order_sn;
  std::string text = detail::Dump(body);
  // Logged before the call below moves the text away. This body has no token members, so it is
  // logged unmasked.
  log::Infof("sync order data is %s,urlStr is %s", text,
             detail::DeviceCloudUrl(deps, kPathSyncApp));
  // The empty auth means neither signature nor bearer token: the body's "order_sn" is what ties
  // the request to an order.
  return StatusOk(deps, ClientKind::kPooled30, Post(deps, kPathSyncApp, std::move(text), {}),
                  kSyncPrefix, "sync tessel software info successful",
                  "failed to sync tessel software info ,status_code %d, err: %s");
}

Status SyncDeviceWifi(const CloudDeps& deps, std::string_view device_id,
                      std::string_view wifi_state, std::string_view ap_ssid,
                      std::string_view ipaddr, std::string_view network_mode) {
  Json body = Json::object();
  body["device_id"] = device_id;
  body["wifi_state"] = wifi_state;
  body["ap_ssid"] = ap_ssid;
  body["ipaddr"] = ipaddr;
  body["network_mode"] = network_mode;
  // Dumped once, so the logged text is exactly the one sent; it has to be logged before the move
  // into Post.
  std::string text = detail::Dump(body);
  log::Infof("sync device wifi data is %s", text);
  return StatusOk(
      deps, ClientKind::kPooled30,
      Post(deps, kPathSyncWifi, std::move(text), {.signed_id = device_id, .sign = true}),
      "sync device wifi info failed :", "sync device wifi info successful",
      "failed to device wifi info ,status_code %d, err: %s");
}

}  // namespace keelbox::outbound
