/*
 * Waits on real time through SystemClock, or on hand-moved time through ManualClock, whose waits
 * end once Advance brings the steady time to their deadline or a stop is requested. In ManualClock
 * one mutex and one condition variable serve the waiting threads, the thread that moves time and
 * the test that counts waiters.
 */
#include "core/clock.h"

#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace keelbox::core {

void SystemClock::Sleep(Duration d) { std::this_thread::sleep_for(Scaled(d)); }

bool SystemClock::WaitUntil(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Only a stop or the deadline ends the wait; a stop of another waiter wakes this one too,
  // and it goes back to waiting.
  cv_.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock::SystemTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool ManualClock::WaitUntil(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Registered before the notify, so that a test blocked in AwaitWaitersForTest recounts with this
  // wait included.
  const auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
  return !stop.stop_requested();
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  cv_.notify_all();
}

bool ManualClock::AwaitWaitersForTest(size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  // upper_bound leaves out waits already due whose threads have yet to wake: at steady time 10,
  // deadlines 10, 15 and 15 count as 2.
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end())) >=
           n;
  });
}

void ManualClock::Set(SystemTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

double TimeScaleFromEnv() {
  const char* v = std::getenv("KEELBOX_TIME_SCALE");
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  double scale = std::strtod(v, &end);
  // Trailing text such as "2x" gives 1.0; the negated comparison also turns away NaN.
  if (end == v || *end != '\0' || !(scale > 0)) return 1.0;
  return scale;
}

}  // namespace keelbox::core
