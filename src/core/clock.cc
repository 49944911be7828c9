#include "core/clock.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace keelbox::core {

void SystemClock::Sleep(Duration d) { std::this_thread::sleep_for(Scaled(d)); }

Clock::SystemTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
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
  if (end == v || *end != '\0' || !(scale > 0)) return 1.0;
  return scale;
}

}  // namespace keelbox::core
