#pragma once

// A limit on password guessing per source address: at most `max_attempts` failed attempts in any
// `window`; past that the source waits until its oldest counted failure leaves the window. A
// refused attempt is not counted, so a source that keeps knocking is let in again as soon as
// the window has moved on: nobody is locked out for longer than `window`.
//
//   auto wait = limiter.TryAttempt(req.peer_address());
//   if (wait > 0s) return Fail(TooManyAttemptsMessage(wait));
//   if (password matches) limiter.Succeeded(req.peer_address());
//
// Every admitted attempt counts as a failure until Succeeded takes it back, so that concurrent
// guesses cannot slip past the limit. IPv6 sources count per /64 network (one host holds a
// whole one); IPv4 addresses mapped into IPv6 count as IPv4. Safe for use from every thread.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"

namespace keelbox::security {

class AttemptLimiter {
 public:
  struct Options {
    size_t max_attempts = 10;
    std::chrono::seconds window{60};
    // Sources remembered at once; past it the one quiet for longest is forgotten first.
    size_t max_sources = 4096;
  };

  // `clock` (its steady time) must outlive the limiter.
  explicit AttemptLimiter(const core::Clock& clock) : AttemptLimiter(clock, Options{}) {}
  AttemptLimiter(const core::Clock& clock, Options options);

  // Zero when an attempt from `address` may go on (it is then counted); otherwise how long the
  // source must wait, in whole seconds rounded up (nothing is counted).
  std::chrono::seconds TryAttempt(std::string_view address);
  // The last attempt from `address` succeeded: it is not counted as a failure.
  void Succeeded(std::string_view address);

 private:
  using Time = core::Clock::SteadyTime;
  struct Source {
    std::vector<Time> attempts;  // oldest first, at most max_attempts
  };

  void DropOld(Source& source, Time now) const;
  void MakeRoom(Time now);

  const core::Clock& clock_;
  Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Source> sources_;
};

// The key an address counts under: the address itself, an IPv6 address cut to its /64 network
// ("2001:db8:1:2::/64"), an IPv4-mapped IPv6 address as IPv4. Text that is no address is its
// own key.
std::string AttemptSourceKey(std::string_view address);

// "Too many failed attempts, please try again in 42 seconds" (1 second: "in 1 second").
std::string TooManyAttemptsMessage(std::chrono::seconds wait);

}  // namespace keelbox::security
