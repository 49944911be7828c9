#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  double Scale() const override { return scale_; }

 private:
  double scale_;
};

// A clock that only moves when told to; Sleep advances it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{}, double scale = 1.0)
      : now_(start), steady_(SteadyTime{}), scale_(scale) {}
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  void Sleep(Duration d) override { Advance(Scaled(d)); }
  double Scale() const override { return scale_; }

  void Advance(Duration d);
  void Set(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime now_;
  SteadyTime steady_;
  double scale_;
};

// Reads KEELBOX_TIME_SCALE: a positive decimal factor, 1 when unset or not a positive number.
double TimeScaleFromEnv();

}  // namespace keelbox::core
