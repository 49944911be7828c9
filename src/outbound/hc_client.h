#pragma once

// The head controller: the server that runs the MQTT broker of a user's devices and hands out
// their overlay addresses. The device keeps one registration record for it (table "hc"); the
// functions here fill that record, ask the controller for the user's token and the device's
// overlay address, and find the broker hosts of the MQTT link.
//
// Requests go to the controller's base URL: the record's (or the given) controller address
// followed by ":9105", else "http://" + broker.mqtt_server + ":9105"; each is sent on the
// 30-second limited client with the headers "timestamp" and "Content-Type", unsigned.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "db/db.h"
#include "outbound/cloud_http.h"

namespace keelbox::outbound {

struct HcDeps {
  db::Db& db;
  const CloudDeps& cloud;  // broker.mqtt_server, the limited client, timestamps
  // The maker's head-controller directory (KEELBOX_HC_DIRECTORY_URL) is asked on this client
  // with a 2-second limit.
  core::HttpClient& directory_http;
  const std::string& directory_url;
  // The controller's API port (tests point it at a loopback fake).
  std::string port = "9105";
};

// ---- the "hc" record ----

// Merges the non-empty arguments into the first "hc" row (or creates it) with bind true; a
// non-empty user uuid also goes to every bound account row.
Status UpdateOrInsertHcEntity(db::Db& db, std::string_view hc_broker, std::string_view hc_common,
                              std::string_view hc_ip_addr, std::string_view hc_token,
                              std::string_view user_uuid, std::string_view user_name);
// Sets `bind` of every bound row (so it can only clear the flag).
Status UpdateHcEntityBind(db::Db& db, bool bind);
// Sets the overlay address of every bound row.
Status UpdateHcEntityIp(db::Db& db, std::string_view ip);
// Sets `user_uuid` of every bound account row.
Status UpdateAccountEntity(db::Db& db, std::string_view user_uuid);
// The bound record; all fields empty when there is none.
db::HcEntity GetHcEntity(db::Db& db);

// ---- requests to the controller ----

struct HcRegistration {
  std::string token;
  std::string ip_address;
};
// POST /api/v1/user: the controller's token for the user and the device's overlay address.
Result<HcRegistration> RegisterHeadctrl(const HcDeps& deps, std::string_view user_uuid,
                                        int64_t user_type, std::string_view email,
                                        std::string_view device_id, std::string_view headctrl);
// POST /headctrl/ipam/ip_allocate: the overlay address allocated to the device.
Result<std::string> IpAllocateHc(const HcDeps& deps, std::string_view device_id,
                                 int64_t device_type, std::string_view headctrl);

struct HcInfo {
  std::string token;
  std::string ip_address;
  std::string user_uuid;
};
// The stored token and overlay address of the user's controller, registering the user when
// either is missing. No bound account and no user uuid: empty values, nothing asked.
Result<HcInfo> GetHcInfo(const HcDeps& deps, std::string_view head_ctrl,
                         std::string_view user_uuid);
// The overlay address allocated by the bound record's controller.
Result<std::string> GetHcIp(const HcDeps& deps, std::string_view device_id);

// ---- broker hosts ----

struct HcServer {
  std::string ip;
  std::string common;
};
// The maker's list of head controllers; an empty list is the error "not found".
Result<std::vector<HcServer>> FetchHcInfoFromServer(const HcDeps& deps);
// The broker hosts of the MQTT link: every non-empty controller address of the "hc" table, else
// the directory's hosts, else broker.mqtt_server alone.
Result<std::vector<std::string>> GetHcBrokerAddresses(const HcDeps& deps);

}  // namespace keelbox::outbound
