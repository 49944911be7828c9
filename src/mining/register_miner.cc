/*
 * Carries a share or stake request from admission to its records. RegisterMinerShare holds the
 * share lock across the checks, the choice of bucket and the creation of the rows, so two requests
 * under that lock cannot both pass the counts before either is written. Refusals by the checks and
 * by the record creation go through Refuse, which reports a refused stake before the message is
 * returned.
 */
#include "mining/register_miner.h"

#include "core/log.h"
#include "db/db.h"
#include "mining/register_checks.h"
#include "mining/share_records.h"
#include "mining/stake_sync.h"

namespace keelbox::mining {
namespace {

// A failed read gives a default entity instead of an error, so the checks and the report of a
// refused stake can still run.
db::CrestEntity FirstCrest(db::Db& db) {
  auto crest = db.First<db::CrestEntity>();
  return crest ? std::move(*crest) : db::CrestEntity{};
}

// The refusal, after reporting a refused stake.
Status Refuse(const MiningDeps& deps, const db::CrestEntity& crest, const RegisterMinerRequest& req,
              std::string message) {
  // The outcome of the report is dropped, so the owner gets the original refusal even when the
  // report fails.
  if (req.is_stake)
    (void)CrestMinerStakeSyncFun(deps, crest.device_id, kShareFailed, req.stake_memo);
  return Fail(ErrorKind::kInvalidArgument, std::move(message));
}

}  // namespace

void RefuseUndecodedRequest(const MiningDeps& deps, const RegisterMinerRequest& partial) {
  // If decoding stopped before `is_stake` was set, it still has its default of false and nothing
  // is reported.
  if (!partial.is_stake) return;
  (void)CrestMinerStakeSyncFun(deps, FirstCrest(deps.conf.db).device_id, kShareFailed,
                               partial.stake_memo);
}

Status RegisterMinerShare(const MiningDeps& deps, const RegisterMinerRequest& req) {
  std::lock_guard lock(deps.share_lock);
  const db::CrestEntity crest = FirstCrest(deps.conf.db);
  if (std::string refusal = CheckMinerRegister(deps, req, crest); !refusal.empty()) {
    return Refuse(deps, crest, req, std::move(refusal));
  }
  bool rent = false;
  if (req.is_stake) {
    auto type = GetDeviceType(deps, crest.device_id);
    if (!type) return std::unexpected(std::move(type.error()));
    rent = *type == kDeviceTypeRent;
  }
  auto bucket = CheckMinerRegisterSpace(deps, req, crest);
  if (!bucket) return Refuse(deps, crest, req, std::move(bucket.error().message));
  if (auto st = CreateMinerRegisterAndStake(deps.conf.db, req, *bucket, rent); !st) {
    return Refuse(deps, crest, req, std::move(st.error().message));
  }
  return {};
}

}  // namespace keelbox::mining
