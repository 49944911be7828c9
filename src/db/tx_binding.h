#pragma once

// Internal to src/db: which connection each thread's open transaction uses, so that calls made
// on the database handle inside Db::Transaction join it instead of waiting for a second
// connection. Each database handle has its own table (a member of its pool).

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace keelbox::db::detail {

class Session;

class TxBindings {
 public:
  // Binds the calling thread to `session` for the life of the scope. A thread holds at most one
  // binding per table: a transaction begun inside another one joins it without binding again.
  class Scope {
   public:
    Scope(TxBindings& table, Session* session);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TxBindings& table_;
  };

  // The connection of the calling thread's open transaction, or nullptr.
  Session* SessionOfThisThread() const;

 private:
  // Bindings held now. A thread sees its own binding in this count, so while it is zero the
  // calling thread has none and the lock is skipped (the common case).
  std::atomic<size_t> open_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<std::thread::id, Session*>> bound_;  // one entry per open transaction
};

}  // namespace keelbox::db::detail
