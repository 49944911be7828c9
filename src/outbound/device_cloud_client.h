#pragma once

// Requests to the maker's device cloud (deploy.tesselIp ":" deploy.tesselPort, paths "/api/").
// It keeps the device's order and its app orders, the device's Wi-Fi state, device-id checks
// and mining-pool addresses. The POSTs carry no "Content-Type" header; the reports of the
// device itself are signed with the user-token key over the timestamp and the device id, the
// bind and unbind orders carry the owner's cloud token instead. Each function logs and
// returns its errors; nothing is retried.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/entities.h"
#include "outbound/cloud_http.h"

namespace keelbox::outbound {

// The storage stack's states of the first "service" row, as both reports send them (in this
// order).
struct ServiceStates {
  std::string cbs_state;
  std::string ipfs_state;
  std::string cyfs_state;
  std::string ipfs_service_state;
  std::string cyfs_service_state;
  std::string device_id_real;
};
ServiceStates ServiceStatesOf(const db::ServiceEntity& row);

// The device's order as the bind handler assembles it; every key is sent.
struct BindTesselItem {
  std::string email;
  std::string tessel_crest_name;
  std::string dedicatedip;
  std::string device_id;
  std::string password;
  std::string init_device_name;
  ServiceStates service;  // "cbs_state" ... "device_id_real"
  std::string device_type;
  std::string cbs_token;
  std::string svc_state;
  std::string user_uuid;
  std::string tessel_token;
  std::string manufacturer;
  std::string baseboard;
  std::string mac_address;
  bool is_diy = false;
  std::string system_disk_size;
  std::string data_disk_size;
  std::string baseboard_uuid;
};

// The device's whole state as the synchronisation reports it; every key is sent.
struct SyncItem {
  std::string email;
  ServiceStates service;    // "cbs_state" ... "device_id_real"
  std::string device_type;  // always empty
  std::string cbs_token;
  std::string device_id;
  std::string ipaddress;
  std::string port;  // always empty
  std::string device_name;
  std::string init_device_name;
  std::string peer_id;
  std::string rpc;
  std::string tessel_token;
  std::string svc_state;
  std::string order_id;
  std::string version;
  std::string domain;
  std::string full_domain_name;
  std::string manufacturer;
  std::string baseboard;
  std::string product_name;
  std::string mac_address;
  bool is_diy = false;
  std::string system_disk_size;
  std::string data_disk_size;
  std::string tessel_id;
  std::string miner_pool_name;
  int64_t my_file_count = 0;
  int64_t my_file_total = 0;
  int64_t share_file_count = 0;
  int64_t share_file_total = 0;
  std::string baseboard_uuid;
  std::string task;
  std::string wallet_addr;
  std::string wallet_version;
  std::string mpd_version;
  bool stake = false;
};

// The JSON bodies, keys in the order above.
std::string BindTesselItemJson(const BindTesselItem& item);
std::string SyncItemJson(const SyncItem& item);

// The "uuid_type" check of CheckCrestIoUuidType.
struct UuidType {
  bool check_result = false;
  std::string uuid_type;
};

// Whether the device id is a registered IO device (GET "/api/vps/check_uuid", pooled(30)).
Result<bool> CheckCrestIoUuid(const CloudDeps& deps, std::string_view uuid);
// The device id's type (GET "/api/vps/check_uuid_type", pooled(10)).
Result<UuidType> CheckCrestIoUuidType(const CloudDeps& deps, std::string_view uuid);
// The address of the mining pool `name` (GET "/api/miner_pool/get_mp_address", pooled(30));
// the pool type is 23 for a "crest", 25 for a "crestio", 0 otherwise.
Result<std::string> GetMinerAddress(const CloudDeps& deps, std::string_view name);
// The device's whole state ("/api/accounts/sync_crest_order", pooled(30), signed).
Status SyncTesselData(const CloudDeps& deps, const SyncItem& item);
// Orders the device for the owner of `user_token` ("/api/vps/bind_crest_order", plain); the
// order number.
Result<std::string> BindTesselData(const CloudDeps& deps, std::string_view user_token,
                                   const BindTesselItem& item);
// Releases the device's order ("/api/vps/unbind_crest_order", plain).
Status UnbindTesselData(const CloudDeps& deps, std::string_view email, std::string_view device_id,
                        std::string_view user_uuid, std::string_view user_token);
// The state of one app order ("/api/accounts/sync_app_order", pooled(30)).
Status SyncAppSoftData(const CloudDeps& deps, std::string_view name, std::string_view version,
                       std::string_view state, std::string_view order_sn);
// The device's network state ("/api/vps/sync_device_wifi", pooled(30), signed).
Status SyncDeviceWifi(const CloudDeps& deps, std::string_view device_id,
                      std::string_view wifi_state, std::string_view ap_ssid,
                      std::string_view ipaddr, std::string_view network_mode);

}  // namespace keelbox::outbound
