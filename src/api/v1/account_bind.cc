// Binding the device to a cloud user and releasing it: the bind and unbind routes of Account.
//
// Each route runs named steps in a fixed order: its checks, the requests to the cloud services
// (and pools), the records, and with the broker the steps towards the owner's head controller
// and friends. The first refusal is the answer.

#include <expected>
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
#include "mining/pool_client.h"
#include "mining/stake_sync.h"
#include "outbound/device_cloud_client.h"
#include "outbound/hc_client.h"
#include "outbound/platform_client.h"
#include "remote/friends.h"
#include "remote/mqtt_link.h"
#include "remote/mqtt_start.h"
#include "wallet/wallet_account.h"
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

// A step's result, or the answer that ends the route.
template <class T>
using OrAnswer = std::expected<T, Response>;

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
// peer id, with the user left empty. A refusal is the answer.
std::optional<Response> UnregisterFromPlatform(const outbound::CloudDeps& cloud,
                                               std::string_view device_id, std::string_view email,
                                               std::string_view peer_id) {
  auto st = outbound::BindTesselDataToZeph(cloud, device_id, "", email, peer_id,
                                           outbound::kBindTypeUnbind);
  if (st) {
    log::Info("bindToZephErr is <nil>");
    return std::nullopt;
  }
  log::Errorf("bindToZephErr is %s", st.error());
  return http::Fail(core::Sprintf(kUnbindZephFailed, st.error()));
}

// ---- binding ----

// Reads the body and settles whose device it becomes: outside "test" mode the user of the cloud
// token, not whoever the body names (a body without a user takes the token's).
std::optional<Response> ReadBindRequest(Request& req, bool test_mode, BindTesselReq& body) {
  const auto bound = http::BindJson(req, BindTesselBinding(), body);
  log::Infof("Start to bind Tessel,data is %s", body);
  if (!bound || (body.email.empty() && body.user_uuid.empty())) {
    return http::Fail(kParameterError);
  }
  if (test_mode) return std::nullopt;
  const std::string_view token_user = req.Uuid();
  if (token_user.empty()) return http::Fail(kTokenWithoutUser);
  if (body.user_uuid.empty()) body.user_uuid = token_user;
  if (body.user_uuid != token_user) return http::Fail(kOtherUser);
  return std::nullopt;
}

// Whether the device may be bound now: its storage stack is in none of the states past its
// deployment, and no account is bound.
std::optional<Response> CheckBindable(db::Db& db) {
  auto busy = db.Count<db::ServiceEntity>(kBindableStates,
                                          {"pending_init", "", "upgrade_failed", "failed"});
  if (!busy) log::Error("query ServiceEntity information: ", busy.error());
  if (!busy || *busy > 0) return http::Fail(kCannotBindNow);

  if (auto account = db.First<db::AccountEntity>(); !account) {
    log::Error("query AccountEntity information: ", account.error());
  } else if (account->bind) {
    return http::Fail(kAlreadyBound);
  }
  return std::nullopt;
}

// A crest brings its device record up to date with the hardware before it is registered.
void BringUpDeviceRecord(const BindDeps& b, db::Db& db) {
  const std::string& deploy_type = b.zconfig.deploy().device_type();
  if (deploy_type == device::kTypeCrestio || deploy_type == device::kTypeCrest) {
    device::InitCrestDb({b.platform, db, b.zconfig});
  }
}

// The rows the order describes.
struct DeviceRows {
  db::CrestEntity crest;
  db::ServiceEntity service;
};

OrAnswer<DeviceRows> ReadDeviceRows(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    if (crest.error().Is(ErrorKind::kNotFound)) return std::unexpected(http::Fail(kNoCrest));
    log::Error("Failed to query CrestEntity: ", crest.error());
    return std::unexpected(http::Fail(kQueryCrestFailed));
  }
  auto service = db.First<db::ServiceEntity>();
  if (!service) {
    if (service.error().Is(ErrorKind::kNotFound)) {
      return std::unexpected(http::Fail("No data found in ServiceEntity"));
    }
    return std::unexpected(http::Fail("Failed to query ServiceEntity"));
  }
  return DeviceRows{*std::move(crest), *std::move(service)};
}

// The bind order: the owner, the device record, the service states and the owner bucket's token.
outbound::BindTesselItem OrderItem(db::Db& db, const BindTesselReq& body, const DeviceRows& rows) {
  const db::CrestEntity& crest = rows.crest;
  outbound::BindTesselItem item;
  item.email = body.email;
  item.user_uuid = body.user_uuid;
  item.tessel_crest_name = crest.device_name;
  item.dedicatedip = crest.ipaddress;
  item.device_id = crest.device_id;
  item.init_device_name = crest.init_device_name;
  item.device_type = crest.device_type;
  item.manufacturer = crest.manufacturer;
  item.baseboard = crest.baseboard;
  item.mac_address = crest.mac_address;
  item.is_diy = crest.is_diy;
  item.system_disk_size = crest.system_disk_size;
  item.data_disk_size = crest.data_disk_size;
  item.baseboard_uuid = crest.baseboard_uuid;
  item.service = outbound::ServiceStatesOf(rows.service);
  item.cbs_token = rows.service.cbs_token;
  item.svc_state = rows.service.svc_state;
  if (auto owner = db.First<db::StorageAccessInfoEntity>("bucket=?", {kOwnerBucket})) {
    item.tessel_token = owner->token_key;
  }
  return item;
}

// An IO device is registered with the management platform before the order.
std::optional<Response> RegisterWithPlatform(const BindDeps& b, const db::CrestEntity& crest,
                                             const BindTesselReq& body) {
  auto st = outbound::BindTesselDataToZeph(b.cloud, crest.device_id, body.user_uuid, body.email,
                                           crest.peer_id, "");
  if (st) return std::nullopt;
  log::Errorf("Failed to bind crest to zeph platform: %s", st.error());
  return http::Fail(kBindZephFailed);
}

// Places the order with the device cloud; its number is the result. The platform registration
// of an IO device must not outlive a failed order: it is undone first.
OrAnswer<std::string> PlaceOrder(const BindDeps& b, std::string_view token,
                                 const outbound::BindTesselItem& item, const db::CrestEntity& crest,
                                 bool io) {
  auto order = outbound::BindTesselData(b.cloud, token, item);
  if (order) return *std::move(order);
  if (io) {
    if (auto refused = UnregisterFromPlatform(b.cloud, crest.device_id, item.email, crest.peer_id))
      return std::unexpected(*std::move(refused));
  }
  log::Errorf("bindErr is %s", order.error());
  return std::unexpected(
      http::Fail(core::Sprintf("Failed to bind tessel account, %s", order.error())));
}

// The order number goes on the device record; a failed write is only logged.
void RecordOrder(db::Db& db, int64_t crest_id, const std::string& order) {
  if (auto st = db.UpdateColumns<db::CrestEntity>({{"order_id", order}}, "id=?", {crest_id}); !st) {
    log::Errorf("Update CrestEntity OrderId failed:%s", st.error());
  }
}

// The first account becomes the owner's (made when there is none); a bound one stays as it is.
std::optional<Response> RecordOwner(db::Db& db, const BindTesselReq& body) {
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
  return std::nullopt;
}

// With the broker: announces the new owner, registers with the owner's head controller, listens
// for the owner's friend lists and keeps the overlay address the controller allocates.
void JoinOwnersNetwork(const BindDeps& b, db::Db& db, std::string_view user_uuid,
                       std::string_view device_id) {
  remote::AnnounceOwner(db, b.mqtt);
  (void)outbound::GetHcInfo(b.hc, "", user_uuid);  // logged there
  remote::SubscribeFriends(db, b.mqtt, std::string(kFriendTopicPrefix) + std::string(user_uuid));
  if (std::string ip = outbound::GetHcIp(b.hc, device_id).value_or(""); !ip.empty()) {
    if (auto st = outbound::UpdateHcEntityIp(db, ip); !st) {
      log::Errorf("Failed to update hc ip: %v", st.error());
    }
  }
}

// ---- releasing ----

// Outside "test" mode only the bound user may release the device.
std::optional<Response> CheckReleasingUser(const Result<db::AccountEntity>& account,
                                           std::string_view token_user) {
  if (!account && !account.error().Is(ErrorKind::kNotFound)) {
    log::Error("Failed to query AccountEntity information: ", account.error());
    return http::Fail("Failed to query AccountEntity information");
  }
  if (account && account->bind && account->user_uuid != token_user) {
    return http::Fail(kNotOwner);
  }
  return std::nullopt;
}

OrAnswer<db::CrestEntity> ReadDeviceRecord(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  if (!crest) {
    return std::unexpected(
        http::Fail(crest.error().Is(ErrorKind::kNotFound) ? kNoCrest : kQueryCrestFailed));
  }
  return *std::move(crest);
}

// Whether the device may go: no staked pool holds it (the stake check's refusal is the answer)
// and its storage stack is not running.
std::optional<Response> CheckReleasable(const BindDeps& b, db::Db& db, std::string_view device_id) {
  if (auto st = mining::ValidateMinerStake(b.mining, device_id); !st) {
    return http::Fail(st.error().message);
  }
  auto active = db.Count<db::ServiceEntity>("svc_state IN (?,?)",
                                            {db::kStateFinish, db::kStateUpgradeFinish});
  if (!active) log::Error("query ServiceEntity information: ", active.error());
  if (!active || *active > 0) return http::Fail(kActivated);
  return std::nullopt;
}

// Whom the device is released from: the account's e-mail and user, empty (and logged) when the
// account cannot be read.
struct Owner {
  std::string email;
  std::string user_uuid;
};

Owner OwnerOf(const Result<db::AccountEntity>& account) {
  if (!account) {
    log::Error("Failed to query AccountEntity information: ", account.error());
    return {};
  }
  return Owner{account->email, account->user_uuid};
}

// An IO device goes only when the platform holds no wallet binding for it, no balance over 1 is
// left while a pool share is unstaked, and no pool is being set up.
std::optional<Response> CheckIoReleasable(const BindDeps& b, db::Db& db, std::string_view device_id,
                                          std::string_view user_uuid) {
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
  return std::nullopt;
}

// Withdraws the order from the device cloud.
std::optional<Response> CancelOrder(const BindDeps& b, std::string_view token,
                                    std::string_view device_id, const Owner& owner) {
  if (auto st = outbound::UnbindTesselData(b.cloud, owner.email, device_id, owner.user_uuid, token);
      !st) {
    return http::Fail("Failed to unbind tessel account");
  }
  return std::nullopt;
}

// Leaves every pool the device really lent space to; the first failure is the answer. A pool
// that no longer knows the device counts as left.
std::optional<Response> LeavePools(const BindDeps& b, db::Db& db, std::string_view device_id) {
  auto shares = db.Find<db::MinerRegisterEntity>("is_delete=?", {int64_t{0}});
  if (!shares) {
    log::Error("Failed to delete miner", shares.error());
    return http::Fail(kLeavePoolFailed);
  }
  for (const db::MinerRegisterEntity& share : *shares) {
    // A share that never reached a pool has nothing to withdraw.
    if (!LentToPool(share)) continue;
    auto left =
        mining::DeleteMiner(b.mining, share.miner_pool_addr, device_id, share.miner_pool_name);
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

// The account is marked unbound.
std::optional<Response> RecordRelease(db::Db& db, const db::AccountEntity& account) {
  if (auto st = db.UpdateColumns<db::AccountEntity>({{"bind", false}}, "id=?", {account.id}); !st) {
    log::Error("Failed to update bind field: ", st.error());
    return http::Fail("Failed to update bind field");
  }
  return std::nullopt;
}

// With the broker: announces the release, stops listening for the former owner's friend lists,
// unbinds the head-controller record and renews the device wallet. Failures are logged.
void LeaveOwnersNetwork(const BindDeps& b, db::Db& db, std::string_view user_uuid) {
  remote::AnnounceOwner(db, b.mqtt);
  b.mqtt.Unsubscribe(std::string(kFriendTopicPrefix) + std::string(user_uuid));
  if (auto st = outbound::UpdateHcEntityBind(db, false); !st) {
    log::Errorf("Failed to update hc info: %s", st.error());
  }
  wallet::WalletAccountDeps wallet = b.wallet;
  wallet.conf = &b.mining.conf;  // the new key goes to a deployed storage daemon
  if (auto st = wallet::CreateOrUpdateWalletAccount(wallet, "eth", ""); !st) {
    log::Errorf("Failed to create or update wallet account: %v", st.error());
  }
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
  if (auto refused = ReadBindRequest(req, TestMode(), body)) return *refused;
  if (auto refused = CheckBindable(db)) return *refused;
  BringUpDeviceRecord(b, db);
  auto rows = ReadDeviceRows(db);
  if (!rows) return rows.error();
  const db::CrestEntity& crest = rows->crest;
  const outbound::BindTesselItem item = OrderItem(db, body, *rows);

  const bool io = IsIo(crest.device_type);
  if (io) {
    if (auto refused = RegisterWithPlatform(b, crest, body)) return *refused;
  }
  auto order = PlaceOrder(b, token, item, crest, io);
  if (!order) return order.error();
  RecordOrder(db, crest.id, *order);
  if (auto refused = RecordOwner(db, body)) return *refused;
  AccountsChanged();

  if (b.zconfig.broker().enable()) JoinOwnersNetwork(b, db, body.user_uuid, crest.device_id);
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
    if (auto refused = CheckReleasingUser(account, req.Uuid())) return *refused;
  }
  auto crest = ReadDeviceRecord(db);
  if (!crest) return crest.error();
  const std::string& device_id = crest->device_id;
  if (auto refused = CheckReleasable(b, db, device_id)) return *refused;
  const Owner owner = OwnerOf(account);
  if (IsIo(crest->device_type)) {
    if (auto refused = CheckIoReleasable(b, db, device_id, owner.user_uuid)) return *refused;
    if (auto refused = UnregisterFromPlatform(b.cloud, device_id, owner.email, crest->peer_id)) {
      return *refused;
    }
  }

  if (auto refused = CancelOrder(b, token, device_id, owner)) return *refused;
  if (auto refused = LeavePools(b, db, device_id)) return *refused;
  if (account) {
    if (auto refused = RecordRelease(db, *account)) return *refused;
    AccountsChanged();
  }

  if (b.zconfig.broker().enable()) LeaveOwnersNetwork(b, db, owner.user_uuid);
  return http::Success("unbind tessel account successfully");
}

}  // namespace keelbox::api::v1
