#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace keelbox::db {

// Suppresses duplicate calls: while a call for a key runs, further callers with the same key
// wait for it and receive its value and error instead of running their own. The key is
// forgotten as soon as the call ends, so a later caller runs the function again. The key table
// is guarded by one mutex; the function runs outside it.
template <class T>
class Group {
 public:
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      call->done_cv.wait(lock, [&] { return call->result.has_value(); });
      return *call->result;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<Result<T>> result;
    try {
      result.emplace(fn());
    } catch (...) {
      Finish(key, *call, Result<T>(Fail(ErrorKind::kUnknown, "call for " + key + " failed")));
      throw;
    }
    Finish(key, *call, *result);
    return std::move(*result);
  }

  // Callers waiting on the running call for `key`.
  size_t WaitingForTest(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::condition_variable done_cv;
    std::optional<Result<T>> result;
    size_t waiters = 0;
  };

  void Finish(const std::string& key, Call& call, const Result<T>& result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      call.result.emplace(result);
      calls_.erase(key);
    }
    call.done_cv.notify_all();
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace keelbox::db
