/*
 * Keeps the device's pool summary: one route writes it, the other reads it back beside identity
 * fields from the crest, head-controller and wallet tables. Reading is lenient, since a row that
 * cannot be had yields default values and the answer is still a success. Writing is strict: the
 * body must parse, bind and carry a whole-number space before the mining code stores it. The
 * `space` member takes its own path through ExactTextMember, apart from the other two fields.
 */
#include "api/v2/stake.h"

#include <string>

#include "api/exact_json.h"
#include "core/log.h"
#include "db/db.h"
#include "http/bind.h"
#include "http/json.h"
#include "mining/pool_summary.h"

namespace keelbox::api::v2 {
namespace {

using http::Auth;
using http::Method;
using http::Runs;

struct RegisterItem {
  std::string space;
  std::string miner_pool_expire;
  bool update_stack = false;
};

// `space` is missing here on purpose of the flow in RegisterMinerStake, which reads it separately;
// a field added to RegisterItem must be listed here or be read there as well.
const http::Binding<RegisterItem>& RegisterBinding() {
  static const auto binding = http::Binding<RegisterItem>("RegisterMinerRequestItem")
                                  .Field("miner_pool_expire", &RegisterItem::miner_pool_expire)
                                  .Field("update_stack", &RegisterItem::update_stack);
  return binding;
}

// The pool's share in whole GB. The space report and the admission of new shares add it to the
// shares of this device, so a negative or fractional text would promise space that is not there.
bool IsWholeGb(std::string_view space) {
  // Fifteen digits at most keep the number below 10^15, well inside a 64-bit integer and exact in
  // a double. "0" and "007" pass; "", "-1", "1.5" and "+5" do not.
  if (space.empty() || space.size() > 15) return false;
  for (char c : space) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A missing row and a failed query look the same to the caller: both give a default-constructed
// entity, and nothing is logged.
template <class E>
E FirstOrEmpty(db::Db& db) {
  auto row = db.First<E>();
  return row ? std::move(*row) : E{};
}

}  // namespace

void Stake::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v2/miner");
  g.Add(Method::kGet, "/info", Auth::kNone, Runs::kDatabase,
        [this](http::Request& r) { return GetMinerStake(r); });
  g.Add(Method::kPost, "/register", Auth::kDevice, Runs::kDatabase,
        [this](http::Request& r) { return RegisterMinerStake(r); });
}

http::Response Stake::GetMinerStake(http::Request&) {
  const auto crest = FirstOrEmpty<db::CrestEntity>(db_);
  const auto hc = FirstOrEmpty<db::HcEntity>(db_);
  const auto wallet = FirstOrEmpty<db::WalletAccountEntity>(db_);
  const mining::PoolSummary summary = mining::GetTotalSpace(db_).value_or(mining::PoolSummary{});
  return http::Success(nlohmann::ordered_json{{"peer_id", crest.peer_id},
                                              {"device_id", crest.device_id},
                                              {"wgpub_key", crest.wgpubkey},
                                              {"hc_ipaddr", hc.hc_ip_addr},
                                              {"miner_pool_size", summary.size},
                                              {"miner_pool_expire", summary.expire},
                                              {"pub_key", wallet.pubkey},
                                              {"update_stack", summary.update_stack}});
}

http::Response Stake::RegisterMinerStake(http::Request& req) {
  RegisterItem item;
  // Collects the first error of parsing, binding and reading `space`, so that there is one log
  // line and one refusal below.
  Status bound;
  if (auto body = http::ParseJsonBody(req.body()); !body) {
    bound = std::unexpected(std::move(body.error()));
  } else {
    bound = RegisterBinding().FromJson(*body, item, req.validator());
    // Tried even when the binding failed, so the log line can still show the value. Its own error
    // is recorded only if `bound` has none yet.
    if (auto space = api::ExactTextMember(req.body(), *body, "space"); space) {
      item.space = std::move(*space);
    } else if (bound) {
      bound = std::unexpected(std::move(space.error()));
    }
  }
  log::Infof("Start to register miner stake,data is {Space:%s MinerPoolExpire:%s UpdateStack:%v}",
             item.space, item.miner_pool_expire, item.update_stack);
  // Runs after the log line, which therefore shows a refused value as it was sent. The specific
  // reason goes to the error log, while the client gets the general text.
  if (bound && !IsWholeGb(item.space)) {
    bound = Fail(ErrorKind::kInvalidArgument, "space must be a whole number of GB, at least 0");
  }
  if (!bound) {
    log::Error("Failed to register miner", bound.error());
    return http::Fail("The parameter is incorrect");
  }
  if (auto st =
          mining::HandleMinerRegister(db_, item.space, item.miner_pool_expire, item.update_stack);
      !st) {
    log::Error("Failed to handle miner register: ", st.error());
    return http::Fail("Failed to register miner");
  }
  return http::Success("Miner stake registered successfully");
}

}  // namespace keelbox::api::v2
