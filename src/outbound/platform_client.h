#pragma once

// Requests to the maker's management platform (deploy.zeph_platform, paths "/zephmgr/device/").
// Every POST carries a JSON body and the headers "Content-Type", "timestamp", "device_id" and
// "signature" (signed with the platform signing token over the timestamp and the device id);
// each function logs its inputs, and a transport failure is logged with the function's prefix
// and returned. Nothing is retried: the periodic synchronisation is the retry.

#include <string>
#include <string_view>

#include "core/error.h"
#include "outbound/cloud_http.h"

namespace keelbox::outbound {

// The bind type that deregisters the device in BindTesselDataToZeph.
inline constexpr std::string_view kBindTypeUnbind = "unbind";

// The answer of CheckCrest.
struct CrestCheck {
  bool bind_vrel = false;  // bound to a wallet account
  std::string error;
  double device_balance = 0;
};

// The stake state of GetSpaceData.
struct SpaceData {
  std::string space;
  std::string stake_asset;
  std::string status;
};

// Reports the device's current address ("/zephmgr/device/crest_detail_sync").
Status SyncCrestDetail(const CloudDeps& deps, std::string_view device_id,
                       std::string_view ipaddress);
// Wallet binding and balance of the device ("/zephmgr/device/check_crest").
Result<CrestCheck> CheckCrest(const CloudDeps& deps, std::string_view device_id,
                              std::string_view user_uuid);
// Withdraws the device's stake ("/zephmgr/device/cancel_stake_crest_miner"); the message.
Result<std::string> CancelCrestMinerStakeSync(const CloudDeps& deps, std::string_view device_id);
// Reports a stake ("/zephmgr/device/crest_miner_stake_sync"); the body's "inner" is always
// "true", whatever `inner` says. Returns the answer's message.
Result<std::string> CrestMinerStakeSync(const CloudDeps& deps, std::string_view device_id,
                                        std::string_view stake_status, std::string_view memo,
                                        std::string_view inner, std::string_view peer_id);
// Registers the device ("/zephmgr/device/bind_crest"), or deregisters it with the bind type
// "unbind" ("/zephmgr/device/unbind_crest"). An empty device id sends nothing.
Status BindTesselDataToZeph(const CloudDeps& deps, std::string_view device_id,
                            std::string_view user_uuid, std::string_view email,
                            std::string_view peer_id, std::string_view bind_type);
// The stake state (GET "/zephmgr/device/get_stake_data", short client, unsigned).
Result<SpaceData> GetSpaceData(const CloudDeps& deps, std::string_view device_id);

}  // namespace keelbox::outbound
