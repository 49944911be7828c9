#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"

namespace keelbox::core {

// Runs periodic jobs, each on its own thread. The first run comes one full period after the
// loop starts. A job never runs twice at the same time: a tick that falls due while the job
// runs is held (one at most) and starts the next run as soon as the job ends; further ticks in
// that time are dropped. Periods are scaled by the clock (KEELBOX_TIME_SCALE), and every wait
// goes through the clock, so a ManualClock drives the loops in tests.
class LoopScheduler {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit LoopScheduler(Clock& clock) : clock_(clock) {}
  ~LoopScheduler();
  LoopScheduler(const LoopScheduler&) = delete;
  LoopScheduler& operator=(const LoopScheduler&) = delete;

  // Starts a loop; `job` runs synchronously on the loop's thread. The first tick is one period
  // after the clock's time at this call. A job that throws is logged and the loop goes on.
  void Start(std::string name, Clock::Duration period, std::function<void()> job);
  // Ends every loop after its current run (the daemon itself never stops its loops; tests do).
  void Stop();

  // The tick a loop waits for after a run that began on tick `fired` and ended at `now`: the
  // next tick when none fell due during the run, otherwise the latest tick that did (it is held
  // and due at once).
  static SteadyTime NextTick(SteadyTime fired, SteadyTime now, std::chrono::nanoseconds period);

 private:
  void RunLoop(const std::string& name, SteadyTime first, std::chrono::nanoseconds period,
               const std::function<void()>& job);

  Clock& clock_;
  std::stop_source stop_;
  std::mutex mu_;  // guards threads_
  std::list<std::thread> threads_;
};

}  // namespace keelbox::core
