/*
 * Keeps a list of thread and session pairs under mu_, with an atomic count beside it that lets a
 * lookup skip the lock. Scope adds an entry and its destructor takes it out again.
 */
#include "db/tx_binding.h"

#include <algorithm>

namespace keelbox::db::detail {

TxBindings::Scope::Scope(TxBindings& table, Session* session) : table_(table) {
  std::lock_guard lock(table_.mu_);
  table_.bound_.emplace_back(std::this_thread::get_id(), session);
  table_.open_.fetch_add(1, std::memory_order_relaxed);
}

TxBindings::Scope::~Scope() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(table_.mu_);
  // Entries are matched by the running thread, so a scope must end on the thread that created it.
  std::erase_if(table_.bound_, [&](const auto& entry) { return entry.first == self; });
  table_.open_.fetch_sub(1, std::memory_order_relaxed);
}

Session* TxBindings::SessionOfThisThread() const {
  if (open_.load(std::memory_order_relaxed) == 0) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  for (const auto& [thread, session] : bound_) {
    if (thread == self) return session;
  }
  return nullptr;
}

}  // namespace keelbox::db::detail
