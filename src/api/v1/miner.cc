/*
 * Turns HTTP requests about disk shares into calls of the mining functions and database queries,
 * and shapes the results as JSON. Registration, the stake check and removal hand the work to the
 * mining code and pass its error message on to the caller, while the listing and the join check
 * query the share table directly. The handlers keep no state between requests beyond the shared
 * dependencies. Both table queries leave out deleted shares, and the listing also leaves out
 * failed ones.
 */
#include "api/v1/miner.h"

#include <string>
#include <vector>

#include "api/v1/request_bindings.h"
#include "core/log.h"
#include "core/time_text.h"
#include "db/db.h"
#include "http/bind.h"
#include "http/json.h"
#include "mining/committed_space.h"
#include "mining/miner_removal.h"
#include "mining/register_miner.h"
#include "mining/stake_check.h"

namespace keelbox::api::v1 {
namespace {

using http::Auth;
using http::Method;
using http::Runs;
using mining::RegisterMinerRequest;
using nlohmann::ordered_json;

// Used for the log line of a registration. The arguments are matched to the placeholders by
// position, so a new field has to be added at the same place in both.
std::string RequestText(const RegisterMinerRequest& r) {
  return core::Sprintf(
      "{Space:%s IsPin:%v PinSize:%s ExpireOnWeek:%d StakeAsset:%s VrelAccount:%s MinerPoolAddr:%s "
      "MinerPoolName:%s StakeMemo:%s IsStake:%v Rate:%d}",
      r.space, r.is_pin, r.pin_size, r.expire_on_week, r.stake_asset, r.vrel_account,
      r.miner_pool_addr, r.miner_pool_name, r.stake_memo, r.is_stake, r.rate);
}

// The columns of the listing: every one but the pool address.
constexpr std::string_view kListColumns[] = {
    "id",           "created_at",      "updated_at",  "memo",      "space",
    "is_pin",       "pin_size",        "expire_on_week", "stake_asset", "vrel_account",
    "is_delete",    "delete_data",     "miner_pool_name", "status", "bucket",
    "version",      "miner_pool_expire", "update_stack", "is_stake", "stake_sync",
    "new_stake_space", "new_stake_asset", "space_modify", "rent"};

// The keys come out in the order written here, because ordered_json keeps insertion order. The
// pool address is not among the selected columns, so its key is answered with a fixed empty text.
// A column added here must be added to kListColumns too, or the row will not carry its stored
// value.
ordered_json ShareJson(const db::MinerRegisterEntity& m) {
  return ordered_json{
      {"id", m.id},
      {"createdAt", core::Rfc3339(m.created_at)},
      {"updatedAt", core::Rfc3339(m.updated_at)},
      {"memo", m.memo},
      {"space", m.space},
      {"is_pin", m.is_pin},
      {"pin_size", m.pin_size},
      {"expire_on_week", m.expire_on_week},
      {"stake_asset", m.stake_asset},
      {"vrel_account", m.vrel_account},
      {"is_delete", m.is_delete},
      {"miner_pool_addr", ""},
      {"delete_data", m.delete_data},
      {"miner_pool_name", m.miner_pool_name},
      {"status", m.status},
      {"bucket", m.bucket},
      {"version", m.version},
      {"miner_pool_expire", m.miner_pool_expire},
      {"update_stack", m.update_stack},
      {"is_stake", m.is_stake},
      {"stake_sync", m.stake_sync},
      {"new_stake_space", m.new_stake_space},
      {"new_stake_asset", m.new_stake_asset},
      {"space_modify", m.space_modify},
      {"rent", m.rent},
  };
}

}  // namespace

void Miner::RegisterRoutes(http::Router& router) {
  auto g = router.Group("/v1/miner");
  // Registration, the stake check and removal are marked as blocking; the two routes that only
  // query the table are marked as database work.
  g.Add(Method::kPost, "/register", Auth::kDevice, Runs::kMayBlock,
        [this](http::Request& r) { return RegisterMiner(r); });
  g.Add(Method::kGet, "/get_miner", Auth::kDevice, Runs::kDatabase,
        [this](http::Request& r) { return GetMiner(r); });
  g.Add(Method::kGet, "/check_join_mp", Auth::kNone, Runs::kDatabase,
        [this](http::Request& r) { return CheckJoinMp(r); });
  g.Add(Method::kGet, "/stake_check", Auth::kDevice, Runs::kMayBlock,
        [this](http::Request& r) { return StakeCheck(r); });
  g.Add(Method::kDelete, "/delete", Auth::kDevice, Runs::kMayBlock,
        [this](http::Request& r) { return DeleteMiner(r); });
}

http::Response Miner::RegisterMiner(http::Request& req) {
  RegisterMinerRequest item;
  // The result is kept and tested after the log line, so the log shows the readable members of a
  // request that is then refused.
  const Status bound = BindRegisterMiner(req, item);
  log::Info("Start to register miner,data is ", RequestText(item));
  if (!bound) {
    log::Error("Failed to register miner", bound.error());
    // The partly filled record is handed over before the failure answer, so the mining code can
    // act on the refusal with the members that were read.
    mining::RefuseUndecodedRequest(deps_, item);
    return http::Fail(mining::kMsgParameterIncorrect);
  }
  if (auto st = mining::RegisterMinerShare(deps_, item); !st) return http::Fail(st.error().message);
  return http::Success(mining::kMsgRegisterSuccess);
}

// The page values stay texts throughout: a request with pageSize=5 and no pageNumber gets "5" and
// "1" back as JSON strings, next to a numeric total.
http::Response Miner::GetMiner(http::Request& req) {
  const std::string size(req.Query("pageSize").value_or("10"));
  const std::string number(req.Query("pageNumber").value_or("1"));
  db::Db& db = deps_.conf.db;
  // The values fill the question marks of kWhere from left to right: the deletion flag first, then
  // the status.
  const std::vector<db::Value> args = {mining::kNotDeleted, std::string(mining::kShareFailed)};
  // The IS NULL part is needed because in SQL a comparison with NULL is not true, so shares whose
  // flag was never set would otherwise vanish from the list. The count and the page use the same
  // condition, so the total covers exactly the rows that can be paged through.
  constexpr std::string_view kWhere = "(is_delete IS NULL OR is_delete = ?) AND status != ?";
  auto total = db.Count<db::MinerRegisterEntity>(kWhere, args);
  // A failed count is only logged and shows up as a total of 0; a failed page query below ends the
  // request.
  if (!total) log::Error(mining::kMsgQueryMinerNumberFailed, total.error());
  auto rows = db.Model<db::MinerRegisterEntity>()
                  .Where(kWhere, args)
                  .Select(std::span<const std::string_view>(kListColumns))
                  .Paginate(db::Paginate(number, size))
                  .Find();
  if (!rows) return http::Fail("MinerRegisterEntity query failed");
  ordered_json data = ordered_json::array();
  for (const auto& m : *rows) data.push_back(ShareJson(m));
  return http::Success(ordered_json{{"total", total.value_or(0)},
                                    {"pageSize", size},
                                    {"pageNumber", number},
                                    {"data", std::move(data)}});
}

// A count that fails is taken as 0, so the answer is then false, the same as when no share
// matches.
http::Response Miner::CheckJoinMp(http::Request&) {
  auto n = deps_.conf.db.Count<db::MinerRegisterEntity>(
      mining::kActiveShareWhere, {mining::kNotDeleted, std::string(mining::kShareFinish)});
  return http::Success(ordered_json{{"join_miner_pool", n.value_or(0) > 0}});
}

// The JSON is put together by hand so that crest_space goes in as the text String() returns,
// without quotes and without passing through a floating-point number. That text must therefore be
// a valid JSON number. "stake_2.0" is always false.
http::Response Miner::StakeCheck(http::Request&) {
  auto check = mining::CheckStake(deps_);
  if (!check) return http::Fail(check.error().message);
  std::string out = "{\"stake_device_valid\":";
  out += check->stake_device_valid ? "true" : "false";
  out += ",\"crest_space\":" + check->crest_space.String();
  out += ",\"stake_miner\":";
  out += check->stake_miner ? "true" : "false";
  out += ",\"stake_2.0\":false,\"join_pool\":";
  out += check->join_pool ? "true" : "false";
  out += '}';
  return http::Success(http::JsonText{std::move(out)});
}

http::Response Miner::DeleteMiner(http::Request& req) {
  // A missing miner_id becomes an empty text, which the parser below judges like any other input.
  const std::string_view id_text = req.Query("miner_id").value_or("");
  log::Infof("start to delete miner,id is %s", id_text);
  auto id = mining::ParseDecimalInt(id_text);
  // The id is parsed before the removal is requested, so a text that is not a decimal integer
  // never reaches the mining code.
  if (!id) return http::Fail("Invalid miner_id");
  auto done = mining::RequestMinerRemoval(deps_, *id);
  if (!done) return http::Fail(done.error().message);
  return http::Success(*done);
}

}  // namespace keelbox::api::v1
