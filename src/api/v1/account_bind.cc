// Binding the device to a cloud user and releasing it: the bind and unbind routes of Account.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/v1/account.h"
#include "core/config.h"
#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "db/states.h"
#include "device/device_type.h"
#include "device/identity.h"
#include "http/auth.h"
#include "http/bind.h"
#include "outbound/device_cloud_client.h"
#include "outbound/platform_client.h"
#include "zconfig.pb.h"

namespace keelbox::api::v1 {

using http::Request;
using http::Response;

namespace {

constexpr std::string_view kParameterError = "Parameter error ";
using db::kOwnerBucket;
constexpr std::string_view kCannotBindNow = "Unable to perform bind operation in current status";
constexpr std::string_view kAlreadyBound = "The device has been bound!";
constexpr std::string_view kNoCrest = "No data found in CrestEntity";
constexpr std::string_view kQueryCrestFailed = "Failed to query CrestEntity";
constexpr std::string_view kBindZephFailed = "Failed to bind crest to zeph platform";
constexpr std::string_view kUnbindZephFailed = "Failed to unbind crest to zeph platform: %s";
constexpr std::string_view kActivated =
    "The service is activated and cannot be unbound. Please reset and unbind.";
constexpr std::string_view kLeavePoolFailed = "Failed to unbind tessel delete miner";
// The owner checks.
constexpr std::string_view kTokenWithoutUser = "The token does not name a cloud user";
constexpr std::string_view kOtherUser = "The user_uuid does not match the cloud user of the token";
constexpr std::string_view kNotOwner = "Only the cloud user the device is bound to can unbind it";

// Service states in which the device may be bound.
constexpr std::string_view kBindableStates = "svc_state NOT IN (?,?,?,?)";
// Share states of a share that was lent to a pool and not yet withdrawn.
constexpr std::string_view kLentStates[] = {"finish", "delete_failed"};

const http::Binding<BindTesselReq>& BindTesselBinding() {
  static const auto binding = http::Binding<BindTesselReq>("BindTesselReq")
                                  .Field("email", &BindTesselReq::email)
                                  .Field("user_uuid", &BindTesselReq::user_uuid);
  return binding;
}

bool IsIo(std::string_view device_type) { return device_type == device::kTypeCrestio; }

// Whether a share was really lent to a pool: a pool took it ("finish") or a withdrawal failed
// ("delete_failed"), and the share names its pool.
bool LentToPool(const db::MinerRegisterEntity& share) {
  bool lent = false;
  for (std::string_view state : kLentStates) lent = lent || share.status == state;
  return lent && (!share.miner_pool_name.empty() || !share.miner_pool_addr.empty());
}

// Deregisters the device from the management platform: the device, its owner's e-mail and its
// peer id, with the user left empty.
Status UnregisterFromPlatform(const outbound::CloudDeps& cloud, std::string_view device_id,
                              std::string_view email, std::string_view peer_id) {
  auto st = outbound::BindTesselDataToZeph(cloud, device_id, "", email, peer_id,
                                           outbound::kBindTypeUnbind);
  if (st) {
    log::Info("bindToZephErr is <nil>");
  } else {
    log::Errorf("bindToZephErr is %s", st.error());
  }
  return st;
}

}  // namespace

void BindTesselReq::FormatV(std::string& out, bool with_names) const {
  core::AppendRecord(out, with_names, {{"Email", email}, {"UserUuid", user_uuid}});
}

bool Account::TestMode() const { return core::IsTestMode(bind_->zconfig); }

Response Account::BindTessel(Request& req) {
  const std::string token(http::TokenOf(req));
  if (token.empty()) return http::TokenFail(http::kMsgTokenMustExist);
  db::Db& db = deps_.db;
  const BindDeps& b = *bind_;

  BindTesselReq body;
  const auto bound = http::BindJson(req, BindTesselBinding(), body);
  log::Infof("Start to bind Tessel,data is %s", body);
  if (!bound || (body.email.empty() && body.user_uuid.empty())) {
    return http::Fail(kParameterError);
  }
  // The device goes to the user of the cloud token, not to whoever the body names.
  if (!TestMode()) {
    const std::string_view token_user = req.Uuid();
    if (token_user.empty()) return http::Fail(kTokenWithoutUser);
    if (body.user_uuid.empty()) body.user_uuid = token_user;
    if (body.user_uuid != token_user) return http::Fail(kOtherUser);
  }

  auto busy = db.Count<db::ServiceEntity>(kBindableStates,
                                          {"pending_init", "", "upgrade_failed", "failed"});
  if (!busy) log::Error("query ServiceEntity information: ", busy.error());
  if (!busy || *busy > 0) return http::Fail(kCannotBindNow);

  if (auto account = db.First<db::AccountEntity>(); !account) {
    log::Error("query AccountEntity information: ", account.error());
  } else if (account->bind) {
    return http::Fail(kAlreadyBound);
  }

  const std::string& deploy_type = b.zconfig.deploy().device_type();
  if (deploy_type == device::kTypeCrestio || deploy_type == device::kTypeCrest) {
    device::InitCrestDb({b.platform, db, b.zconfig});
  }

  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    if (crest.error().Is(ErrorKind::kNotFound)) return http::Fail(kNoCrest);
    log::Error("Failed to query CrestEntity: ", crest.error());
    return http::Fail(kQueryCrestFailed);
  }
  auto service = db.First<db::ServiceEntity>();
  if (!service) {
    if (service.error().Is(ErrorKind::kNotFound)) {
      return http::Fail("No data found in ServiceEntity");
    }
    return http::Fail("Failed to query ServiceEntity");
  }

  outbound::BindTesselItem item;
  item.email = body.email;
  item.user_uuid = body.user_uuid;
  item.tessel_crest_name = crest->device_name;
  item.dedicatedip = crest->ipaddress;
  item.device_id = crest->device_id;
  item.init_device_name = crest->init_device_name;
  item.device_type = crest->device_type;
  item.manufacturer = crest->manufacturer;
  item.baseboard = crest->baseboard;
  item.mac_address = crest->mac_address;
  item.is_diy = crest->is_diy;
  item.system_disk_size = crest->system_disk_size;
  item.data_disk_size = crest->data_disk_size;
  item.baseboard_uuid = crest->baseboard_uuid;
  item.service = outbound::ServiceStatesOf(*service);
  item.cbs_token = service->cbs_token;
  item.svc_state = service->svc_state;
  if (auto owner = db.First<db::StorageAccessInfoEntity>("bucket=?", {kOwnerBucket})) {
    item.tessel_token = owner->token_key;
  }

  const bool io = IsIo(crest->device_type);
  if (io) {
    if (auto st = outbound::BindTesselDataToZeph(b.cloud, crest->device_id, body.user_uuid,
                                                 body.email, crest->peer_id, "");
        !st) {
      log::Errorf("Failed to bind crest to zeph platform: %s", st.error());
      return http::Fail(kBindZephFailed);
    }
  }

  auto order = outbound::BindTesselData(b.cloud, token, item);
  if (!order) {
    if (io) {
      // The platform registration must not outlive the failed order.
      if (auto undone =
              UnregisterFromPlatform(b.cloud, crest->device_id, body.email, crest->peer_id);
          !undone)
        return http::Fail(core::Sprintf(kUnbindZephFailed, undone.error()));
    }
    log::Errorf("bindErr is %s", order.error());
    return http::Fail(core::Sprintf("Failed to bind tessel account, %s", order.error()));
  }

  if (auto st = db.UpdateColumns<db::CrestEntity>({{"order_id", *order}}, "id=?", {crest->id});
      !st) {
    log::Errorf("Update CrestEntity OrderId failed:%s", st.error());
  }

  auto account = db.First<db::AccountEntity>();
  if (!account && account.error().Is(ErrorKind::kNotFound)) {
    db::AccountEntity created;
    created.user_uuid = body.user_uuid;
    created.email = body.email;
    created.bind = true;
    if (auto st = db.Create(created); !st) {
      log::Error("Failed to create AccountEntity: ", st.error());
      return http::Fail("Failed to create AccountEntity");
    }
  } else if (!account) {
    log::Error("Failed to query AccountEntity information: ", account.error());
    return http::Fail("Failed to query AccountEntity information");
  } else if (!account->bind) {
    account->bind = true;
    account->email = body.email;
    account->user_uuid = body.user_uuid;
    if (auto st = db.Save(*account); !st) {
      log::Error("Failed to update AccountEntity: ", st.error());
      return http::Fail("Failed to update AccountEntity");
    }
  }
  AccountsChanged();

  if (b.zconfig.broker().enable()) {
    const BindHooks& h = b.hooks;
    h.announce_owner();
    h.get_hc_info("", body.user_uuid);
    h.subscribe_friends(std::string(kFriendTopicPrefix) + body.user_uuid);
    if (std::string ip = h.get_hc_ip(crest->device_id); !ip.empty()) h.update_hc_entity_ip(ip);
  }
  return http::Success("bind tessel account successfully");
}

Response Account::UnBindTessel(Request& req) {
  const std::string token(http::TokenOf(req));
  if (token.empty()) return http::TokenFail(http::kMsgTokenMustExist);
  db::Db& db = deps_.db;
  const BindDeps& b = *bind_;

  // Only the bound user may release the device; checked before anything is called.
  auto account = db.First<db::AccountEntity>();
  if (!TestMode()) {
    if (!account && !account.error().Is(ErrorKind::kNotFound)) {
      log::Error("Failed to query AccountEntity information: ", account.error());
      return http::Fail("Failed to query AccountEntity information");
    }
    if (account && account->bind && account->user_uuid != req.Uuid()) {
      return http::Fail(kNotOwner);
    }
  }

  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    return http::Fail(crest.error().Is(ErrorKind::kNotFound) ? kNoCrest : kQueryCrestFailed);
  }
  const std::string& device_id = crest->device_id;

  if (auto st = b.hooks.validate_miner_stake(device_id); !st) {
    return http::Fail(st.error().message);
  }

  auto active = db.Count<db::ServiceEntity>("svc_state IN (?,?)",
                                            {db::kStateFinish, db::kStateUpgradeFinish});
  if (!active) log::Error("query ServiceEntity information: ", active.error());
  if (!active || *active > 0) return http::Fail(kActivated);

  std::string email;
  std::string user_uuid;
  if (account) {
    email = account->email;
    user_uuid = account->user_uuid;
  } else {
    log::Error("Failed to query AccountEntity information: ", account.error());
  }

  if (IsIo(crest->device_type)) {
    auto check = outbound::CheckCrest(b.cloud, device_id, user_uuid);
    if (!check || check->bind_vrel) {
      return http::Fail("The device has been bound to a wallet account and cannot be unbound.");
    }
    auto unstaked =
        db.Count<db::MinerRegisterEntity>("is_stake = ? AND is_delete = ?", {false, int64_t{0}});
    if (!unstaked) {
      return http::Fail(core::Sprintf("Error checking mining status: %v", unstaked.error()));
    }
    if (*unstaked > 0 && check->device_balance > 1.0) {
      return http::Fail(core::Sprintf(
          "The device has a balance of %.2f. Please withdraw all funds before unbinding.",
          check->device_balance));
    }
    auto initializing = db.Count<db::MinerRegisterEntity>("status = ? AND is_delete = ?",
                                                          {"initializing", int64_t{0}});
    if (!initializing) {
      return http::Fail(
          core::Sprintf("Error checking miner pool init status: %v", initializing.error()));
    }
    if (*initializing > 0) {
      return http::Fail("The device has a miner pool in initialization and cannot be unbound.");
    }
    if (auto undone = UnregisterFromPlatform(b.cloud, device_id, email, crest->peer_id); !undone)
      return http::Fail(core::Sprintf(kUnbindZephFailed, undone.error()));
  }

  if (auto st = outbound::UnbindTesselData(b.cloud, email, device_id, user_uuid, token); !st) {
    return http::Fail("Failed to unbind tessel account");
  }

  if (auto refused = LeavePools(device_id)) return *refused;

  if (account) {
    if (auto st = db.UpdateColumns<db::AccountEntity>({{"bind", false}}, "id=?", {account->id});
        !st) {
      log::Error("Failed to update bind field: ", st.error());
      return http::Fail("Failed to update bind field");
    }
    AccountsChanged();
  }

  if (b.zconfig.broker().enable()) {
    const BindHooks& h = b.hooks;
    h.announce_owner();
    h.unsubscribe_friends(std::string(kFriendTopicPrefix) + user_uuid);
    if (auto st = h.update_hc_entity_bind(false); !st) {
      log::Errorf("Failed to update hc info: %s", st.error());
    }
    h.create_or_update_wallet_account("eth", "");
  }
  return http::Success("unbind tessel account successfully");
}

std::optional<Response> Account::LeavePools(std::string_view device_id) {
  db::Db& db = deps_.db;
  auto shares = db.Find<db::MinerRegisterEntity>("is_delete=?", {int64_t{0}});
  if (!shares) {
    log::Error("Failed to delete miner", shares.error());
    return http::Fail(kLeavePoolFailed);
  }
  for (const db::MinerRegisterEntity& share : *shares) {
    // A share that never reached a pool has nothing to withdraw.
    if (!LentToPool(share)) continue;
    auto left = bind_->hooks.delete_miner(share.miner_pool_addr, device_id, share.miner_pool_name);
    if (!left && left.error().message != kPoolMinerNotFound) {
      log::Errorf("delete miner failed is %s", left.error());
      return http::Fail(kLeavePoolFailed);
    }
    if (auto st = db.UpdateColumns<db::MinerRegisterEntity>({{"is_delete", int64_t{1}}}, "id=?",
                                                            {share.id});
        !st) {
      log::Error("Failed to delete miner", st.error());
      return http::Fail(kLeavePoolFailed);
    }
    log::Info("unbind tessel delete miner successful");
  }
  return std::nullopt;
}

}  // namespace keelbox::api::v1
