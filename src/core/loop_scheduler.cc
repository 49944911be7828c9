/*
 * Gives each job a thread that waits on the clock for a tick, runs the job and derives the
 * following tick from the one just served, not from the finish time, so slow runs cause no drift.
 * Stop signals all loops through one shared stop source, then joins their threads.
 */
#include "core/loop_scheduler.h"

#include <exception>

#include "core/log.h"

namespace keelbox::core {

LoopScheduler::~LoopScheduler() { Stop(); }

void LoopScheduler::Start(std::string name, Clock::Duration period, std::function<void()> job) {
  auto scaled = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Scaled(period));
  // Truncation can turn a tiny scaled period into 0, by which NextTick would divide.
  if (scaled.count() <= 0) scaled = std::chrono::nanoseconds(1);
  const SteadyTime first = clock_.SteadyNow() + scaled;
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, name = std::move(name), first, scaled, job = std::move(job)] {
    RunLoop(name, first, scaled, job);
  });
}

void LoopScheduler::Stop() {
  stop_.request_stop();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining must not hold mu_, which a running job needs if it calls Start.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

LoopScheduler::SteadyTime LoopScheduler::NextTick(SteadyTime fired, SteadyTime now,
                                                  std::chrono::nanoseconds period) {
  if (now < fired + period) return fired + period;
  // Fired at 0 s, period 10 s, now 35 s: missed is 3, the result 30 s.
  auto missed = (now - fired) / period;  // ticks that fell due while the job ran
  return fired + missed * period;
}

void LoopScheduler::RunLoop(const std::string& name, SteadyTime first,
                            std::chrono::nanoseconds period, const std::function<void()>& job) {
  const std::stop_token stop = stop_.get_token();
  SteadyTime next = first;
  while (clock_.WaitUntil(next, stop)) {
    try {
      job();
    } catch (const std::exception& e) {
      log::Errorf("loop %s failed: %s", name, e.what());
    } catch (...) {
      log::Errorf("loop %s failed", name);
    }
    next = NextTick(next, clock_.SteadyNow(), period);
  }
}

}  // namespace keelbox::core
