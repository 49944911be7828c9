/*
 * Reads and writes the stored head-controller record for the cloud user. Both handlers pass
 * through RequireBoundOwner before they touch that record, and a returned response there ends the
 * request. Reading falls back to default fields when no row can be had, while registering checks
 * the body first, settles on one user uuid and hands the values to the outbound client's upsert.
 * The database is the only state that the two handlers share.
 */
#include "api/v2/hc.h"

#include "api/v2/bound_owner.h"
#include "core/config.h"
#include "core/log.h"
#include "http/bind.h"
#include "http/json.h"
#include "outbound/hc_client.h"
#include "zconfig.pb.h"

namespace keelbox::api::v2 {

namespace {

struct HcItemReq {
  std::string head_ctrl;
  std::string hc_common;
  std::string user_uuid;
  std::string user_name;
  std::string head_ctrl_token;
};

// Built on the first call and shared by later ones. C++ guarantees that a function-local static is
// initialised once even when several threads arrive together.
const http::Binding<HcItemReq>& HcItemReqBinding() {
  static const auto binding = http::Binding<HcItemReq>("HcItemReq")
                                  .Field("head_ctrl", &HcItemReq::head_ctrl)
                                  .Field("hc_common", &HcItemReq::hc_common)
                                  .Field("user_uuid", &HcItemReq::user_uuid)
                                  .Field("user_name", &HcItemReq::user_name)
                                  .Field("head_ctrl_token", &HcItemReq::head_ctrl_token);
  return binding;
}

}  // namespace

void Hc::RegisterRoutes(http::Router& router) {
  auto hc = router.Group("/v2/hc");
  hc.Add(http::Method::kGet, "/info", http::Auth::kCloud, http::Runs::kDatabase,
         [this](http::Request& r) { return GetHcInfo(r); });
  hc.Add(http::Method::kPost, "/register", http::Auth::kCloud, http::Runs::kDatabase,
         [this](http::Request& r) { return RegisterHcInfo(r); });
}

std::optional<http::Response> Hc::RequireBoundOwner(const http::Request& req) const {
  // Test mode skips the owner lookup altogether, so the database is not asked here.
  if (core::IsTestMode(zconfig_)) return std::nullopt;
  auto owner = BoundUserUuid(db_);
  if (!owner) {
    log::Error("Failed to query AccountEntity information: ", owner.error());
    return http::Fail("Failed to query AccountEntity information");
  }
  // `owner` is a Result around an optional, hence the two dereferences. With no bound account
  // there is nothing to compare, and the request passes.
  if (owner->has_value() && **owner != req.Uuid()) return http::Fail(kMsgNotBoundOwner);
  return std::nullopt;
}

http::Response Hc::GetHcInfo(http::Request& req) {
  if (auto refused = RequireBoundOwner(req)) return *refused;
  // These defaults are the answer when no row is found. Any other query error is logged and also
  // answered with them, so the client gets a success either way.
  db::HcEntity hc;
  if (auto row = db_.Model<db::HcEntity>()
                     .Select({"hc_token", "hc_ip_addr", "hc_broker", "hc_common"})
                     .First()) {
    hc = *std::move(row);
  } else if (!row.error().Is(ErrorKind::kNotFound)) {
    log::Error("Failed to query hc information", row.error());
  }
  nlohmann::ordered_json item = {{"hc_token", hc.hc_token},
                                 {"hc_ip_addr", hc.hc_ip_addr},
                                 {"hc_broker", hc.hc_broker},
                                 {"hc_common", hc.hc_common}};
  return http::Success(item);
}

http::Response Hc::RegisterHcInfo(http::Request& req) {
  HcItemReq item;
  const auto bound = http::BindJson(req, HcItemReqBinding(), item);
  // Logged before the binding result is checked, so a rejected body leaves a trace too, with
  // whatever fields were filled. head_ctrl_token is left out of this line.
  log::Info("Start to register hc info,data is ",
            nlohmann::ordered_json{{"head_ctrl", item.head_ctrl},
                                   {"hc_common", item.hc_common},
                                   {"user_uuid", item.user_uuid},
                                   {"user_name", item.user_name}}
                .dump());
  if (!bound) {
    log::Error("Failed to register hc", bound.error());
    return http::Fail("The parameter is incorrect");
  }
  if (auto refused = RequireBoundOwner(req)) return *refused;
  std::string user_uuid(req.Uuid());
  // The uuid carried by the request wins and the body's is only a fallback: request "u1" with body
  // "u2" registers "u1". If both are empty, the registration is refused.
  if (user_uuid.empty()) user_uuid = item.user_uuid;
  if (user_uuid.empty()) return http::Fail("The user uuid parameter is incorrect");
  if (auto st = outbound::UpdateOrInsertHcEntity(db_, item.head_ctrl, item.hc_common, "",
                                                 item.head_ctrl_token, user_uuid, item.user_name);
      !st) {
    return http::Fail(st.error().message);
  }
  nlohmann::ordered_json answer = {{"head_ctrl_token", item.head_ctrl_token},
                                   {"hc_ip_addr", ""},
                                   {"head_ctrl", item.head_ctrl},
                                   {"hc_common", item.hc_common},
                                   {"user_uuid", user_uuid},
                                   {"user_name", item.user_name}};
  return http::Success(answer);
}

}  // namespace keelbox::api::v2
