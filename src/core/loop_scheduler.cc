#include "core/loop_scheduler.h"

#include <exception>

#include "core/log.h"

namespace keelbox::core {

LoopScheduler::~LoopScheduler() { Stop(); }

void LoopScheduler::Start(std::string name, Clock::Duration period, std::function<void()> job) {
  auto scaled = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Scaled(period));
  if (scaled.count() <= 0) scaled = std::chrono::nanoseconds(1);
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, name = std::move(name), scaled, job = std::move(job)] {
    RunLoop(name, scaled, job);
  });
}

void LoopScheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

LoopScheduler::SteadyTime LoopScheduler::NextTick(SteadyTime fired, SteadyTime now,
                                                  std::chrono::nanoseconds period) {
  if (now < fired + period) return fired + period;
  auto missed = (now - fired) / period;  // ticks that fell due while the job ran
  return fired + missed * period;
}

void LoopScheduler::RunLoop(const std::string& name, std::chrono::nanoseconds period,
                            const std::function<void()>& job) {
  SteadyTime next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Errorf("loop %s failed: %s", name, e.what());
    } catch (...) {
      log::Errorf("loop %s failed", name);
    }
    next = NextTick(next, std::chrono::steady_clock::now(), period);
  }
}

}  // namespace keelbox::core
