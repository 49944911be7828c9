#include "db/db.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include "db/session_pool.h"

namespace keelbox::db {
namespace {

std::string ErrorText(const std::exception& e) {
  if (auto* se = dynamic_cast<const soci::soci_error*>(&e)) return se->get_error_message();
  return e.what();
}

Status RunText(detail::Session& s, const char* sql) {
  s.last_failure = 0;
  try {
    s.sql() << sql;
    return {};
  } catch (const std::exception& e) {
    if (s.sqlite() != nullptr) s.last_failure = sqlite_api::sqlite3_extended_errcode(s.sqlite());
    return Fail(ErrorKind::kDatabase, ErrorText(e));
  }
}

}  // namespace

Db::Db(std::unique_ptr<detail::Backend> backend)
    : Records(backend.get(), nullptr), owned_(std::move(backend)) {}

Db::~Db() = default;

size_t Db::PoolSize() const { return owned_->size(); }

Status Db::Transaction(const std::function<Status(Tx&)>& fn) {
  // A transaction begun inside another one on the same thread simply joins it.
  if (detail::Session* joined = backend_->transactions().SessionOfThisThread()) {
    Tx tx(backend_, joined);
    return fn(tx);
  }
  auto lease = backend_->Acquire();
  detail::Session& s = *lease;
  // IMMEDIATE takes the write lock up front, so two writers wait for each other instead of
  // failing when a read lock would have to be upgraded.
  if (auto begun =
          RunText(s, s.engine() == Engine::kSqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION");
      !begun) {
    backend_->NoteWrite(s, false);
    return begun;
  }
  detail::TxBindings::Scope binding(backend_->transactions(), &s);
  Tx tx(backend_, &s);
  Status result;
  try {
    result = fn(tx);
  } catch (...) {
    (void)RunText(s, "ROLLBACK");
    throw;
  }
  if (!result) {
    (void)RunText(s, "ROLLBACK");
    return result;
  }
  if (auto committed = RunText(s, "COMMIT"); !committed) {
    backend_->NoteWrite(s, false);
    (void)RunText(s, "ROLLBACK");
    return committed;
  }
  backend_->NoteWrite(s, true);
  return {};
}

}  // namespace keelbox::db
