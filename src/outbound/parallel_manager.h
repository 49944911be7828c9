#pragma once

// A growing pool of workers that apply one operation to the items handed to it, one item at a
// time per worker. The hand-off has no buffer: Queue waits until a worker takes the item. The
// pool starts with N workers; a monitor wakes every 4 seconds of the clock, adds N further
// workers at its first two wake-ups and ends at its third, so the pool grows from N to 3N in
// its first 8 seconds. It never holds more than kMaxWorkers.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace keelbox::outbound {

class ParallelManager {
 public:
  static constexpr size_t kMaxWorkers = 128;

  // Applied by a worker to each item it takes.
  using Operation = std::function<Status(const std::string& item)>;
  // Takes the outcome of each operation, on the worker that ran it.
  using Report = std::function<void(const Status& result)>;

  // Starts `n` workers (at least one) and the monitor. Once `abort` is requested, workers take
  // no further items and Queue fails; an operation already running is finished.
  ParallelManager(size_t n, core::Clock& clock, Operation operation, Report report,
                  std::stop_token abort);
  ~ParallelManager();
  ParallelManager(const ParallelManager&) = delete;
  ParallelManager& operator=(const ParallelManager&) = delete;

  // Waits until a worker takes `item`. False when the pool was aborted or closed first; the
  // item is then not run.
  bool Queue(std::string&& item);

  // No further items: stops the monitor, lets every worker finish the item it holds and joins
  // them all. Safe to call again; not from two threads at once.
  void Close();

  // Workers started so far.
  size_t workers() const;

  // Waits until the monitor has ended by itself (after its third wake-up).
  void JoinMonitorForTest();

 private:
  void AddWorkers(size_t count);  // with workers_mu_ held
  void Work();
  void Monitor(std::stop_token stop);

  const size_t n_;
  core::Clock& clock_;
  const Operation operation_;
  const Report report_;
  const std::stop_token abort_;

  // The hand-off: one item at most, waiting for a worker.
  std::mutex mu_;
  std::condition_variable_any item_ready_;  // an item was put, or the pool closed
  std::condition_variable_any item_taken_;  // the item was taken
  std::optional<std::string> slot_;
  bool closed_ = false;

  mutable std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  std::jthread monitor_;
  bool joined_ = false;
};

}  // namespace keelbox::outbound
