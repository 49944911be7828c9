#include "outbound/object_purge.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "outbound/parallel_manager.h"

namespace keelbox::outbound {

namespace {

constexpr int64_t kListPageKeys = 1000;

using Keys = std::vector<std::string>;

// A queue with room for one entry between two stages of the purge. Both ends give up once the
// purge is aborted.
template <class T>
class HandOff {
 public:
  explicit HandOff(std::stop_token abort) : abort_(std::move(abort)) {}

  // Waits for room; false when the purge was aborted first.
  bool Send(T&& value) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, abort_, [&] { return !slot_; })) return false;
    slot_.emplace(std::move(value));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // The next entry; nothing once the sender closed the queue and it is empty, or on abort.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, abort_, [&] { return slot_ || closed_; }) || !slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    lock.unlock();
    cv_.notify_all();
    return value;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::stop_token abort_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

// What the stages of one purge share: the abort signal, the first error and the end.
class PurgeState {
 public:
  std::stop_token abort_token() const { return abort_.get_token(); }
  void Abort() { abort_.request_stop(); }

  // Keeps the first error and aborts the purge.
  void Fail(const Error& error) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = error;
    }
    abort_.request_stop();
  }

  // Every object was dispatched and every deletion has ended.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Waits until the purge finished or was aborted; true when it finished without an error.
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, abort_.get_token(), [&] { return finished_; });
    return finished_ && !error_;
  }

  std::optional<Error> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::stop_source abort_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> error_;
  bool finished_ = false;
};

// Pages through the objects under `prefix` and passes their keys on, page by page in order.
void ListAll(ObjectStore& store, std::string_view prefix, HandOff<Keys>& out, PurgeState& state) {
  const std::stop_token abort = state.abort_token();
  std::string token;
  for (;;) {
    if (abort.stop_requested()) return;
    auto page = store.ListObjects(prefix, token, kListPageKeys);
    if (!page) {
      log::Errorf("res.Objects is err %s", page.error());
      state.Fail(page.error());
      return;
    }
    log::Infof("res.Objects is %s", page->keys);
    const bool more = page->is_truncated && !(page->keys.empty() && page->prefixes.empty());
    if (more && page->next_marker.empty()) {
      // Listing again from the start would hand the same objects to deletion once more.
      state.Fail(
          Error(ErrorKind::kUnavailable, "object listing truncated without a continuation token"));
      return;
    }
    token = std::move(page->next_marker);
    if (!page->keys.empty() && !out.Send(std::move(page->keys))) return;
    if (!more) break;
  }
  out.Close();
}

// Counts the keys it passes on.
void CountAll(HandOff<Keys>& in, HandOff<Keys>& out, int64_t& count) {
  while (auto keys = in.Receive()) {
    count += static_cast<int64_t>(keys->size());
    if (!out.Send(std::move(*keys))) return;
  }
  out.Close();
}

// Hands one deletion per key to the pool; once all are handed over, waits for them to end.
void DispatchAll(HandOff<Keys>& in, ParallelManager& pool, PurgeState& state) {
  while (auto keys = in.Receive()) {
    for (auto& key : *keys) {
      if (!pool.Queue(std::move(key))) return;
    }
  }
  if (state.abort_token().stop_requested()) return;
  pool.Close();
  state.Finish();
}

}  // namespace

Result<int64_t> DeleteBucketObjects(ObjectStore& store, std::string_view prefix,
                                    const PurgeOptions& options) {
  log::Infof("delete objectPrefix is %s", prefix);
  if (options.clock == nullptr) {
    return Fail(ErrorKind::kInvalidArgument, "bucket purge without a clock");
  }

  PurgeState state;
  std::stop_callback on_stop(options.stop, [&state] { state.Abort(); });
  const std::stop_token abort = state.abort_token();
  HandOff<Keys> listed(abort);
  HandOff<Keys> counted(abort);
  int64_t count = 0;

  ParallelManager pool(
      options.processors, *options.clock,
      [&store](const std::string& key) -> Status {
        log::Infof("delete object key is %s", key);
        auto deleted = store.DeleteObject({}, {&key, 1});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return {};
      },
      [&state](const Status& result) {
        if (!result && result.error().message != kPermissionError) state.Fail(result.error());
      },
      abort);

  std::thread lister, counter, dispatcher;
  if (pool.workers() == 0) {
    state.Fail(Error(ErrorKind::kUnavailable, "bucket purge could not start its workers"));
  } else {
    try {
      lister = std::thread([&] { ListAll(store, prefix, listed, state); });
      counter = std::thread([&] { CountAll(listed, counted, count); });
      dispatcher = std::thread([&] { DispatchAll(counted, pool, state); });
    } catch (const std::system_error& e) {
      state.Fail(Error(ErrorKind::kUnavailable,
                       std::string("bucket purge could not start a thread: ") + e.what()));
    }
  }

  const bool finished = state.Wait();
  if (!finished) state.Abort();  // ends every stage that still runs
  for (std::thread* t : {&lister, &counter, &dispatcher}) {
    if (t->joinable()) t->join();
  }
  pool.Close();

  if (auto error = state.error()) return std::unexpected(std::move(*error));
  if (!finished) {
    return Fail(ErrorKind::kUnknown, "bucket purge stopped before every object was deleted");
  }
  log::Infof("delete bucket totalObjects is %d", count);
  return count;
}

}  // namespace keelbox::outbound
