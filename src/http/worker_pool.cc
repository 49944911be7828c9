/*
 * Lets the threads share one queue under mu_: Post appends to it and Run takes from its front,
 * giving up the lock while a task runs so that others can post and take work. Shutdown sets
 * stopping_, wakes the waiters and joins; Run returns only when the queue is empty as well.
 */
#include "http/worker_pool.h"

#include <cstdio>

namespace keelbox::http {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // idle_ changes under the same lock, so a worker not counted here looks at the queue again
    // before it waits and needs no wake-up.
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks answer their own faults; one that escapes must not end the process.
      std::fputs("worker task ended with an exception\n", stderr);
    }
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

}  // namespace keelbox::http
