#include "outbound/parallel_manager.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace keelbox::outbound {

namespace {
constexpr std::chrono::seconds kMonitorPeriod{4};
// The wake-up of the monitor at which it ends; at the ones before it adds workers.
constexpr int kMonitorLastWake = 3;
}  // namespace

ParallelManager::ParallelManager(size_t n, core::Clock& clock, Operation operation, Report report,
                                 std::stop_token abort)
    : n_(std::clamp<size_t>(n, 1, kMaxWorkers)),
      clock_(clock),
      operation_(std::move(operation)),
      report_(std::move(report)),
      abort_(std::move(abort)) {
  {
    std::lock_guard lock(workers_mu_);
    workers_.reserve(kMaxWorkers);
    AddWorkers(n_);
  }
  try {
    monitor_ = std::jthread([this](std::stop_token stop) { Monitor(std::move(stop)); });
  } catch (const std::system_error&) {
    // No monitor: the pool keeps the workers it started with.
  }
}

ParallelManager::~ParallelManager() { Close(); }

void ParallelManager::AddWorkers(size_t count) {
  for (size_t i = 0; i < count && workers_.size() < kMaxWorkers; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the pool goes on with the workers it has
    }
  }
}

bool ParallelManager::Queue(std::string&& item) {
  std::unique_lock lock(mu_);
  if (!item_taken_.wait(lock, abort_, [&] { return !slot_ || closed_; }) || closed_ ||
      abort_.stop_requested()) {
    return false;
  }
  slot_.emplace(std::move(item));
  lock.unlock();
  item_ready_.notify_one();
  lock.lock();
  if (item_taken_.wait(lock, abort_, [&] { return !slot_; })) return true;
  slot_.reset();  // aborted before a worker took it
  return false;
}

void ParallelManager::Work() {
  std::string item;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!item_ready_.wait(lock, abort_, [&] { return slot_ || closed_; }) || !slot_) return;
      item = std::move(*slot_);
      slot_.reset();
    }
    item_taken_.notify_one();
    if (abort_.stop_requested()) return;
    report_(operation_(item));
  }
}

void ParallelManager::Monitor(std::stop_token stop) {
  auto deadline = clock_.SteadyNow();
  for (int wake = 1;; ++wake) {
    deadline += std::chrono::duration_cast<core::Clock::SteadyTime::duration>(
        clock_.Scaled(kMonitorPeriod));
    if (!clock_.WaitUntil(deadline, stop) || wake >= kMonitorLastWake) return;
    if (abort_.stop_requested()) return;
    std::lock_guard lock(workers_mu_);
    AddWorkers(n_);
  }
}

void ParallelManager::Close() {
  if (joined_) return;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  item_ready_.notify_all();
  item_taken_.notify_all();
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  // The monitor has ended, so the list no longer grows.
  for (auto& worker : workers_) worker.join();
  joined_ = true;
}

size_t ParallelManager::workers() const {
  std::lock_guard lock(workers_mu_);
  return workers_.size();
}

void ParallelManager::JoinMonitorForTest() {
  if (monitor_.joinable()) monitor_.join();
}

}  // namespace keelbox::outbound
