/*
 * Keeps the device's head-controller record in the database and talks to that controller over
 * HTTP. GetHcInfo is the central path: it answers from the bound record when that holds both a
 * token and an address, and otherwise registers the user and merges the reply back into the
 * record. Both controller requests are built by the same helpers, which choose the base URL, add
 * the headers and turn the status into an error. The database row is the only state kept between
 * calls, so a controller address stored there steers later requests and the list of broker hosts.
 */
#include "outbound/hc_client.h"

#include "core/format.h"
#include "core/log.h"
#include "outbound/cloud_request.h"
#include "zconfig.pb.h"

namespace keelbox::outbound {

namespace {

using detail::Json;

// Applies to the directory request alone. GetHcBrokerAddresses waits for that request before it
// falls back to the configured broker, so a larger value can delay the fallback.
constexpr std::chrono::milliseconds kDirectoryLimit{2000};

std::string BaseUrl(const HcDeps& deps, std::string_view headctrl) {
  if (!headctrl.empty()) return std::string(headctrl) + ":" + deps.port;
  return "http://" + deps.cloud.zconfig.broker().mqtt_server() + ":" + deps.port;
}

core::HttpRequest HcPost(const HcDeps& deps, std::string url, std::string body) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"timestamp", detail::Timestamp(deps.cloud)},
                 {"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

// The answer of a controller request: its "data" object on status 200.
Result<Json> HcAnswer(const core::HttpResponse& resp, std::string_view bad_request) {
  // The body is decoded before the status is looked at, so a reply that is not JSON is reported as
  // a parse error whatever its status, and the status code does not appear in the message.
  auto doc = detail::Decode(resp.body);
  if (!doc) {
    return detail::AnswerError(
        core::Sprintf("failed to parse error response: %s", doc.error().message));
  }
  // Hands back the whole document; the callers pick "data" out of it themselves.
  if (resp.status == 200) return *std::move(doc);
  if (resp.status == 400) return detail::AnswerError(std::string(bad_request));
  return detail::AnswerError(core::Sprintf("failed to post, status_code %d", resp.status));
}

}  // namespace

Status UpdateOrInsertHcEntity(db::Db& db, std::string_view hc_broker, std::string_view hc_common,
                              std::string_view hc_ip_addr, std::string_view hc_token,
                              std::string_view user_uuid, std::string_view user_name) {
  // The lookup has no bind condition, so a released row is found and reused instead of a second
  // one being created. Only "not found" leads to an insert; any other read error returns before
  // anything is written.
  auto row = db.First<db::HcEntity>();
  if (!row && !row.error().Is(ErrorKind::kNotFound)) {
    return Fail(row.error().kind, core::Sprintf("error querying database: %v", row.error()));
  }
  db::HcEntity hc = row ? *std::move(row) : db::HcEntity{};
  // An empty argument means "keep the stored value", so this function cannot clear a column.
  // GetHcInfo relies on that when it passes only the address, token and user.
  auto merge = [](std::string& column, std::string_view value) {
    if (!value.empty()) column = std::string(value);
  };
  merge(hc.hc_broker, hc_broker);
  merge(hc.hc_common, hc_common);
  merge(hc.hc_ip_addr, hc_ip_addr);
  merge(hc.hc_token, hc_token);
  merge(hc.user_uuid, user_uuid);
  merge(hc.user_name, user_name);
  hc.bind = true;
  if (!row) {
    if (auto st = db.Create(hc); !st) {
      return Fail(st.error().kind, core::Sprintf("failed to insert new record: %v", st.error()));
    }
    log::Info("Inserted new HcEntity record");
  } else {
    if (auto st = db.Save(hc); !st) {
      return Fail(st.error().kind,
                  core::Sprintf("failed to update existing record: %v", st.error()));
    }
    log::Info("Updated existing HcEntity record");
  }
  // Best effort: the controller row is already stored here, so a failed account update does not
  // change the result.
  if (!user_uuid.empty()) (void)UpdateAccountEntity(db, user_uuid);
  return {};
}

// The condition matches rows that are bound already, so passing true binds nothing new. Binding a
// released row again goes through UpdateOrInsertHcEntity.
Status UpdateHcEntityBind(db::Db& db, bool bind) {
  auto st = db.UpdateColumns<db::HcEntity>({{"bind", bind}}, "bind = ?", {true});
  if (!st) return std::unexpected(st.error());
  return {};
}

Status UpdateHcEntityIp(db::Db& db, std::string_view ip) {
  auto st = db.UpdateColumns<db::HcEntity>({{"hc_ip_addr", std::string(ip)}}, "bind = ?", {true});
  if (!st) return std::unexpected(st.error());
  return {};
}

Status UpdateAccountEntity(db::Db& db, std::string_view user_uuid) {
  auto st = db.UpdateColumns<db::AccountEntity>({{"user_uuid", std::string(user_uuid)}}, "bind = ?",
                                                {true});
  if (!st) return std::unexpected(st.error());
  return {};
}

// A failed read gives the same empty record as a missing one, so callers cannot tell the two
// apart.
db::HcEntity GetHcEntity(db::Db& db) {
  auto row = db.First<db::HcEntity>("bind = ?", {true});
  return row ? *std::move(row) : db::HcEntity{};
}

Result<HcRegistration> RegisterHeadctrl(const HcDeps& deps, std::string_view user_uuid,
                                        int64_t user_type, std::string_view email,
                                        std::string_view device_id, std::string_view headctrl) {
  const std::string url = BaseUrl(deps, headctrl) + "/api/v1/user";
  log::Infof("register user url is %s", url);
  const Json body = {{"user_uuid", user_uuid},
                     {"user_type", user_type},
                     {"email", email},
                     {"device_id", device_id}};
  const std::string text = detail::Dump(body);
  log::Info("Start to register headctrl user,register is ", text);
  auto resp = detail::Send(deps.cloud, ClientKind::kLimited, HcPost(deps, url, text),
                           "Register headctrl user error is :");
  if (!resp) return std::unexpected(resp.error());
  auto doc = HcAnswer(*resp, "RegisterMiner headctrl error");
  if (!doc) return std::unexpected(doc.error());
  log::Info("Register headctrl user successful");
  const Json& data = detail::ObjectOf(*doc, "data");
  return HcRegistration{detail::TextOf(data, "token"), detail::TextOf(data, "hc_ip_address")};
}

Result<std::string> IpAllocateHc(const HcDeps& deps, std::string_view device_id,
                                 int64_t device_type, std::string_view headctrl) {
  const std::string url = BaseUrl(deps, headctrl) + "/headctrl/ipam/ip_allocate";
  log::Infof("ipAllocate url is %s", url);
  const Json body = {{"device_id", device_id}, {"device_type", device_type}};
  const std::string text = detail::Dump(body);
  log::Info("Start to ip allocate,data is ,jst is ", text, text);
  auto resp = detail::Send(deps.cloud, ClientKind::kLimited, HcPost(deps, url, text),
                           "ip allocate error is :");
  if (!resp) return std::unexpected(resp.error());
  auto doc = HcAnswer(*resp, "ip allocate error");
  if (!doc) return std::unexpected(doc.error());
  log::Infof("ip allocate successful,res is %s", log::Excerpt(resp->body));
  return detail::TextOf(detail::ObjectOf(*doc, "data"), "ip_address");
}

Result<HcInfo> GetHcInfo(const HcDeps& deps, std::string_view head_ctrl,
                         std::string_view user_uuid) {
  db::Db& db = deps.db;
  auto account = db.First<db::AccountEntity>("bind = ?", {true});
  // A missing account is tolerated because the caller may supply the user uuid; other read errors
  // end the call.
  if (!account && !account.error().Is(ErrorKind::kNotFound)) {
    log::Error("Failed to fetch account information: ", account.error());
    return std::unexpected(account.error());
  }
  HcInfo info;
  // The caller's uuid wins over the account's.
  info.user_uuid = !user_uuid.empty() ? std::string(user_uuid)
                   : account          ? account->user_uuid
                                      : std::string();
  if (info.user_uuid.empty()) return HcInfo{};

  // With a controller given, the row must also carry that broker address, so a token stored for a
  // different controller is not returned for this one.
  auto stored = head_ctrl.empty() ? db.First<db::HcEntity>("bind = ?", {true})
                                  : db.First<db::HcEntity>("bind = ? AND hc_broker = ?",
                                                           {true, std::string(head_ctrl)});
  // Both values are required. A row with a token but no address leads to registration, and so does
  // a failed lookup.
  if (stored && !stored->hc_token.empty() && !stored->hc_ip_addr.empty()) {
    log::Infof("Fetched hc ip address: %s", stored->hc_ip_addr);
    info.token = stored->hc_token;
    info.ip_address = stored->hc_ip_addr;
    return info;
  }
  log::Info("No record found or failed to fetch, calling RegisterHeadctrl");
  std::string device_id;
  if (auto crest = db.First<db::CrestEntity>()) device_id = crest->device_id;
  std::string controller(head_ctrl);
  // Without a given controller, the bound row's address is used; if that is missing or empty too,
  // BaseUrl turns to the configured MQTT server.
  if (controller.empty()) {
    auto bound = db.First<db::HcEntity>("bind = ?", {true});
    if (!bound && !bound.error().Is(ErrorKind::kNotFound)) {
      log::Error("Failed to fetch hc_broker from database: ", bound.error());
      return std::unexpected(bound.error());
    }
    if (bound) controller = bound->hc_broker;
  }
  auto reg = RegisterHeadctrl(deps, info.user_uuid, 0, account ? account->email : "", device_id,
                              controller);
  if (!reg) {
    log::Error("RegisterHeadctrl failed: ", reg.error());
    return std::unexpected(reg.error());
  }
  // Broker, common name and user name are passed empty so that the merge keeps what is stored. If
  // storing fails, the caller gets the error and not the new token.
  if (auto st = UpdateOrInsertHcEntity(db, "", "", reg->ip_address, reg->token, info.user_uuid, "");
      !st) {
    return std::unexpected(st.error());
  }
  log::Infof("Stored hc ip address: %s", reg->ip_address);
  // The moves come last because the storing and logging above still read these strings.
  info.token = std::move(reg->token);
  info.ip_address = std::move(reg->ip_address);
  return info;
}

Result<std::string> GetHcIp(const HcDeps& deps, std::string_view device_id) {
  std::string controller;
  // A failed lookup counts as no record: the address stays empty and the request goes to the
  // configured MQTT server.
  if (auto bound = deps.db.First<db::HcEntity>("bind = ?", {true})) controller = bound->hc_broker;
  auto ip = IpAllocateHc(deps, device_id, 0, controller);
  if (!ip) log::Error("Ip allocate failed: ", ip.error());
  return ip;
}

Result<std::vector<HcServer>> FetchHcInfoFromServer(const HcDeps& deps) {
  core::HttpRequest req;
  req.url = deps.directory_url + "/zephmgr/get_hc_info";
  req.timeout = kDirectoryLimit;
  auto resp = deps.directory_http.Do(req);
  if (!resp) {
    log::Errorf("Get hc address err is %s", resp.error());
    return std::unexpected(resp.error());
  }
  auto doc = detail::Decode(resp->body);
  // The loop below expects named entries, so valid JSON of another kind, such as an array, is
  // refused here.
  if (!doc || !doc->is_object()) {
    Error e =
        doc ? Error(ErrorKind::kInvalidArgument, "server list is not an object") : doc.error();
    log::Errorf("Get hc address err is %s", e);
    return std::unexpected(std::move(e));
  }
  std::vector<HcServer> servers;
  std::string shown;
  for (const auto& [name, entry] : doc->items()) {
    servers.push_back({detail::TextOf(entry, "ip"), detail::TextOf(entry, "common")});
    shown += (shown.empty() ? "" : " ") + servers.back().ip;
  }
  // An answer of "{}" ends here, which lets GetHcBrokerAddresses treat it like a failed request.
  if (servers.empty()) return Fail(ErrorKind::kNotFound, "not found");
  log::Infof("Get hc address is %s", shown);
  return servers;
}

Result<std::vector<std::string>> GetHcBrokerAddresses(const HcDeps& deps) {
  log::Info("Start get hc broker address");
  auto rows = deps.db.Find<db::HcEntity>();
  // A database error is returned at once; the fallbacks are for a table that was read but names no
  // broker.
  if (!rows) {
    log::Errorf("Get hc address err is %s", rows.error());
    return std::unexpected(rows.error());
  }
  std::vector<std::string> hosts;
  // Rows are taken whether bound or not, so a released controller still contributes its host.
  for (const db::HcEntity& row : *rows) {
    if (!row.hc_broker.empty()) hosts.push_back(row.hc_broker);
  }
  if (hosts.empty()) {
    // Any directory failure, including an empty list, leaves the configured server as the single
    // host, so a successful result holds at least one entry.
    if (auto servers = FetchHcInfoFromServer(deps)) {
      for (const HcServer& s : *servers) hosts.push_back(s.ip);
    } else {
      hosts.push_back(deps.cloud.zconfig.broker().mqtt_server());  // common "China"
    }
  }
  std::string shown;
  for (const std::string& h : hosts) shown += (shown.empty() ? "" : " ") + h;
  log::Infof("Get ip list is %s", shown);
  return hosts;
}

}  // namespace keelbox::outbound
