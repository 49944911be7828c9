#include "db/session_pool.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include "core/log.h"

namespace keelbox::db::detail {
namespace {

// SOCI does not export the type information of its backends, so the sanitizer's check of this
// downcast could not link; the session is known to be a SQLite one here.
__attribute__((no_sanitize("undefined"))) sqlite_api::sqlite3* SqliteHandle(soci::session& sql) {
  return static_cast<soci::sqlite3_session_backend*>(sql.get_backend())->conn_;
}

// Failures that say the database cannot take writes now, whatever is written: every write fails
// alike until the cause goes. Constraint and statement errors are the request's own.
bool BlocksAllWrites(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

}  // namespace

Session::Session(Engine engine, std::unique_ptr<soci::session> sql,
                 std::function<void(soci::session&)> setup)
    : engine_(engine), setup_(std::move(setup)), sql_(std::move(sql)) {
  if (setup_) setup_(*sql_);
  if (engine_ == Engine::kSqlite) {
    sqlite_ = SqliteHandle(*sql_);
  }
}

Session::~Session() { statements_.clear(); }

void Session::RecoverAfterFailure() {
  if (engine_ != Engine::kMysql || sql_->is_connected()) return;
  // The statements belong to the old connection.
  statements_.clear();
  try {
    sql_->reconnect();
    if (setup_) setup_(*sql_);
  } catch (const std::exception&) {
    // Still unreachable: the next failure tries again.
  }
}

Prepared* Session::FindStatement(std::string_view key) {
  auto it = statements_.find(key);
  return it == statements_.end() ? nullptr : it->second.get();
}

Prepared* Session::AddStatement(std::string_view key, std::unique_ptr<Prepared> statement) {
  // Statement shapes come from the program's own texts, so the set stays small; a program that
  // builds conditions on the fly only pays a fresh prepare after a reset.
  if (statements_.size() >= kMaxStatements) statements_.clear();
  Prepared* p = statement.get();
  statements_.emplace(std::string(key), std::move(statement));
  return p;
}

void Session::ForgetStatement(std::string_view key) {
  auto it = statements_.find(key);
  if (it != statements_.end()) statements_.erase(it);
}

void Backend::Add(std::unique_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(session.get());
  sessions_.push_back(std::move(session));
}

Backend::Lease Backend::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !free_.empty(); });
  Session* s = free_.back();
  free_.pop_back();
  return Lease(this, s);
}

void Backend::NoteWrite(const Session& session, bool ok) {
  if (ok) {
    if (writes_failing_.load(std::memory_order_relaxed) && writes_failing_.exchange(false)) {
      log::Info("database writes work again");
    }
    return;
  }
  if (BlocksAllWrites(session.last_failure) && !writes_failing_.exchange(true)) {
    log::Errorf("database writes fail: %s", sqlite_api::sqlite3_errstr(session.last_failure));
  }
}

void Backend::Release(Session* session) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(session);
  }
  cv_.notify_one();
}

}  // namespace keelbox::db::detail
