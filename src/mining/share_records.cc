/*
 * Writes the rows behind a share or stake request and the task for the join. A plain share gets
 * one row. A stake first looks for an active stake: if one exists, ModifyMiner records the change
 * on it, otherwise the share and its stake request are created together. The task comes last on
 * each path, because it refers to the share by id.
 */
#include "mining/share_records.h"

#include <string>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "db/db.h"
#include "db/task_rows.h"
#include "mining/committed_space.h"
#include "mining/mining_deps.h"

namespace keelbox::mining {
namespace {

// Builds an unsaved row from the request. The stake flag, the sync mark and the rent mark are left
// alone, so a plain share keeps the entity's defaults and the first-stake path sets them itself.
db::MinerRegisterEntity ShareOf(const RegisterMinerRequest& req, std::string_view bucket) {
  db::MinerRegisterEntity share;
  share.space = req.space;
  share.is_pin = req.is_pin;
  share.pin_size = req.pin_size;
  share.expire_on_week = req.expire_on_week;
  share.stake_asset = req.stake_asset;
  share.vrel_account = req.vrel_account;
  share.miner_pool_addr = req.miner_pool_addr;
  share.miner_pool_name = req.miner_pool_name;
  share.status = kShareInitializing;
  share.bucket = bucket;
  return share;
}

// `modify` is empty for a first stake and names the change otherwise, which tells the two kinds of
// request row apart.
db::StakeMinerEntity StakeOf(const RegisterMinerRequest& req, std::string_view modify) {
  db::StakeMinerEntity stake;
  stake.space = req.space;
  stake.expire_on_week = req.expire_on_week;
  stake.stake_asset = req.stake_asset;
  stake.stake_memo = req.stake_memo;
  stake.status = kShareInitializing;
  stake.space_modify = modify;
  return stake;
}

// A failure is logged and not returned: the rows are already written by then, and the request is
// still answered as accepted.
void CreateMinerRegisterTask(db::Db& db, int64_t id) {
  if (auto t = db::CreateTask(db, db::kTaskObjMinerPool, db::kTaskTypeDeploy, id); !t) {
    log::Error("add miner pool task creation failed", t.error());
  }
}

}  // namespace

Result<db::MinerRegisterEntity> GetMinerByID(db::Db& db, int64_t id) {
  auto row = db.First<db::MinerRegisterEntity>("id = ?", {id});
  if (row) return row;
  // A missing row and a failed query get different error kinds, so a caller can tell a wrong id
  // from a database fault.
  if (row.error().Is(ErrorKind::kNotFound)) {
    return Fail(ErrorKind::kNotFound, core::Sprintf("miner with ID %d not found", id));
  }
  return Fail(ErrorKind::kDatabase, core::Sprintf("failed to query miner: %s", row.error()));
}

Status ModifyMiner(db::Db& db, int64_t id, std::string_view modify,
                   const RegisterMinerRequest& req) {
  // The requested figures go into columns of their own: a row with space 200 and a request for 100
  // keeps 200 in `space` and holds 100 in `new_stake_space`. The return to initializing takes the
  // row out of the finished shares, and CheckMinerRegister refuses new requests while it lasts.
  auto updated =
      db.UpdateColumns<db::MinerRegisterEntity>({{"status", std::string(kShareInitializing)},
                                                 {"new_stake_space", req.space},
                                                 {"new_stake_asset", req.stake_asset},
                                                 {"space_modify", std::string(modify)},
                                                 {"stake_sync", false}},
                                                "id = ?", {id});
  if (!updated) {
    return Fail(
        ErrorKind::kDatabase,
        core::Sprintf("failed to update miner_register record status: %s", updated.error()));
  }
  db::StakeMinerEntity stake = StakeOf(req, modify);
  if (auto r = db.Create(stake); !r) {
    return Fail(ErrorKind::kDatabase, core::Sprintf("stake_miner creation failed: %s", r.error()));
  }
  return {};
}

Status CreateMinerRegisterAndStake(db::Db& db, const RegisterMinerRequest& req,
                                   std::string_view bucket, bool rent) {
  db::MinerRegisterEntity share = ShareOf(req, bucket);
  if (!req.is_stake) {
    if (auto r = db.Create(share); !r) {
      log::Errorf("miner register creation failed: %v", r.error());
      return std::unexpected(std::move(r.error()));
    }
    CreateMinerRegisterTask(db, share.id);
    return {};
  }

  auto existing = db.Model<db::MinerRegisterEntity>()
                      .Where(kActiveShareWhere, {kNotDeleted, std::string(kShareFinish)})
                      .Where("is_stake = ?", {true})
                      .First();
  // The share built above is dropped on this path: the addition goes onto the existing row, which
  // keeps its own bucket and rent mark, and no second stake row appears.
  if (existing) {
    if (auto st = ModifyMiner(db, existing->id, kModifyAdd, req); !st) return st;
    CreateMinerRegisterTask(db, existing->id);
    return {};
  }
  // Only not-found may lead to a first stake. After another error an existing stake could go
  // unnoticed and a second one be created beside it.
  if (!existing.error().Is(ErrorKind::kNotFound)) {
    log::Errorf("error checking existing records: %v", existing.error());
    return std::unexpected(std::move(existing.error()));
  }

  share.is_stake = true;
  share.stake_sync = false;
  share.space_modify = kModifyAdd;
  share.rent = rent;
  db::StakeMinerEntity stake = StakeOf(req, {});
  // An error from either insert fails the transaction, so no initializing share is left behind
  // without its request row, where it would block later joins.
  auto done = db.Transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.Create(share); !r) return std::unexpected(std::move(r.error()));
    if (auto r = tx.Create(stake); !r) return std::unexpected(std::move(r.error()));
    return {};
  });
  if (!done) {
    log::Errorf("transaction failed: %v", done.error());
    return done;
  }
  // Added after the transaction has succeeded, so the task cannot point to a share that was rolled
  // back.
  CreateMinerRegisterTask(db, share.id);
  return {};
}

}  // namespace keelbox::mining
