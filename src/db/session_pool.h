#pragma once

// Internal to src/db: the connections and their prepared statements. Includes SOCI; never
// include this from a public header.

#include <soci/soci.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "db/records.h"
#include "db/tx_binding.h"

// SOCI includes sqlite3.h inside this namespace; everything here uses it from there.
namespace sqlite_api {
struct sqlite3;
}

namespace keelbox::db::detail {

// A bound input value. Its kind ('n' null, 'i' integer or flag, 'd' real, 's' text or time) is
// fixed when the statement is prepared.
struct UseSlot {
  long long i = 0;
  double d = 0;
  std::string s;
  soci::indicator ind = soci::i_ok;
};

// A statement prepared once on one connection, with the buffers its placeholders and result
// columns are bound to. Executing it again only refills the input buffers.
struct Prepared {
  explicit Prepared(soci::session& sql) : st(sql) {}
  soci::statement st;
  std::vector<UseSlot> uses;
  std::vector<char> use_kinds;
  std::vector<Cell> cells;
  std::vector<soci::indicator> inds;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One connection. Used by one thread at a time (the pool hands it out).
class Session {
 public:
  // `setup` runs on the fresh connection and again after every reconnect.
  Session(Engine engine, std::unique_ptr<soci::session> sql,
          std::function<void(soci::session&)> setup = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Engine engine() const { return engine_; }
  soci::session& sql() { return *sql_; }
  // The raw SQLite connection (nullptr on MySQL).
  sqlite_api::sqlite3* sqlite() const { return sqlite_; }

  // After a failed statement: when the server has dropped the connection (restart, idle
  // timeout, KILL), reconnects so the next request on this connection can succeed. The failed
  // request itself is not repeated.
  void RecoverAfterFailure();

  Prepared* FindStatement(std::string_view key);
  Prepared* AddStatement(std::string_view key, std::unique_ptr<Prepared> statement);
  void ForgetStatement(std::string_view key);
  void ForgetStatements() { statements_.clear(); }
  size_t StatementCount() const { return statements_.size(); }

  // Scratch space reused by every request on this connection.
  std::string key;
  std::vector<const Value*> flat;
  // The SQLite result code of the last statement that failed on this connection (0 on MySQL).
  int last_failure = 0;

 private:
  static constexpr size_t kMaxStatements = 512;

  Engine engine_;
  std::function<void(soci::session&)> setup_;
  std::unique_ptr<soci::session> sql_;
  sqlite_api::sqlite3* sqlite_ = nullptr;
  // Declared after sql_ so the statements go before their connection.
  std::unordered_map<std::string, std::unique_ptr<Prepared>, TextHash, std::equal_to<>> statements_;
};

// The pool: a fixed set of connections handed out one request at a time.
class Backend {
 public:
  Backend(Engine engine, core::Clock& clock) : engine_(engine), clock_(clock) {}

  Engine engine() const { return engine_; }
  core::Clock& clock() const { return clock_; }
  size_t size() const { return sessions_.size(); }
  // The open transactions on this pool, by thread.
  TxBindings& transactions() { return transactions_; }

  void Add(std::unique_ptr<Session> session);

  class Lease {
   public:
    Lease(Backend* backend, Session* session) : backend_(backend), session_(session) {}
    Lease(Lease&& other) noexcept
        : backend_(std::exchange(other.backend_, nullptr)), session_(other.session_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (backend_ != nullptr) backend_->Release(session_);
    }
    Session& operator*() const { return *session_; }
    Session* get() const { return session_; }

   private:
    Backend* backend_;
    Session* session_;
  };

  // Waits for a free connection.
  Lease Acquire();

  // Told of every write (a row written, changed or deleted, a commit) on `session`: when writes
  // begin to fail for a reason of the database itself (a full disk, a lock held by another
  // program, an I/O error) that is logged once, "database writes fail: <reason>", and when a
  // write works again "database writes work again"; the failed requests themselves are the
  // callers' to report.
  void NoteWrite(const Session& session, bool ok);

 private:
  void Release(Session* session);

  Engine engine_;
  core::Clock& clock_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Session*> free_;
  TxBindings transactions_;
  std::atomic<bool> writes_failing_{false};
};

// Runs one request on a connection (statement.cc).
Result<int64_t> Execute(Session& session, const Request& request, Args args, RowSink* sink,
                        TimePoint now);

// The SQL text of a request (sql_text.cc). `auto_time` adds the updated_at/deleted_at
// placeholder an update or soft deletion writes; `bind_limit`/`bind_offset` add LIMIT/OFFSET
// placeholders. Fails when the "?" of the condition and the values do not match up.
Result<std::string> BuildSql(const Request& request, Args args, bool auto_time, bool bind_limit,
                             bool bind_offset);

// Replaces each "?" of `text` by a numbered placeholder (a list value by one per element).
Status ExpandPlaceholders(std::string_view text, Args args, int& next, std::string& out);

}  // namespace keelbox::db::detail
