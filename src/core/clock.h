#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

namespace keelbox::core {

// Time source of the daemon. Loop periods, fixed waits, retry pauses and command time limits
// go through Scaled(), so KEELBOX_TIME_SCALE shrinks them in tests and the demo; token lifetimes
// and stored times use Now() unscaled.
class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Waits for Scaled(d).
  virtual void Sleep(Duration d) = 0;
  // Waits until SteadyNow() reaches `deadline` or a stop is requested on `stop`. Returns false
  // when a stop was requested (also when the deadline came as well), true otherwise. The
  // deadline is a time of this clock: a period added to SteadyNow() for it is scaled by the
  // caller. Any number of threads may wait at once.
  virtual bool WaitUntil(SteadyTime deadline, std::stop_token stop) = 0;
  virtual double Scale() const = 0;

  Duration Scaled(Duration d) const {
    return std::chrono::duration_cast<Duration>(d * Scale());
  }
};

class SystemClock final : public Clock {
 public:
  explicit SystemClock(double scale = 1.0) : scale_(scale > 0 ? scale : 1.0) {}
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override;
  bool WaitUntil(SteadyTime deadline, std::stop_token stop) override;
  double Scale() const override { return scale_; }

 private:
  double scale_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A clock that only moves when told to; Sleep advances it at once. A WaitUntil returns once
// Advance (or a Sleep) has moved the clock to its deadline, so a test drives the loops by
// advancing the clock, without sleeping.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{}, double scale = 1.0)
      : now_(start), steady_(SteadyTime{}), scale_(scale) {}
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  void Sleep(Duration d) override { Advance(Scaled(d)); }
  bool WaitUntil(SteadyTime deadline, std::stop_token stop) override;
  double Scale() const override { return scale_; }

  // Moves both times forward by `d` and wakes the waits whose deadline that reaches.
  void Advance(Duration d);
  // Sets the wall time only; the steady time never goes back.
  void Set(SystemTime t);

  // Waits until `n` threads wait in WaitUntil for a deadline still ahead: after an Advance,
  // every loop it made due has run and waits for its next tick again. False when that has not
  // happened within `limit` of real time (a test that would otherwise hang).
  bool AwaitWaitersForTest(size_t n, std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // the clock moved, or a wait began or ended
  SystemTime now_;
  SteadyTime steady_;
  double scale_;
  std::multiset<SteadyTime> deadlines_;  // of the threads in WaitUntil
};

// Reads KEELBOX_TIME_SCALE: a positive decimal factor, 1 when unset or not a positive number.
double TimeScaleFromEnv();

}  // namespace keelbox::core
