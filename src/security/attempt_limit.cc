/*
 * Counts attempts per source in a sliding window and computes the wait once a source has used up
 * its share. TryAttempt records a time when it admits, and Succeeded removes one again; both
 * derive the map key from the address, so a caller must pass the same address to each. One mutex
 * guards the map, and DropOld and MakeRoom expect it to be held already.
 */
#include "security/attempt_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace keelbox::security {

AttemptLimiter::AttemptLimiter(const core::Clock& clock, Options options)
    : clock_(clock), options_(options) {
  // With a limit of zero TryAttempt would call front() on an empty list, and with zero sources
  // MakeRoom would erase the end iterator.
  if (options_.max_attempts == 0) options_.max_attempts = 1;
  if (options_.max_sources == 0) options_.max_sources = 1;
}

void AttemptLimiter::DropOld(Source& source, Time now) const {
  auto& a = source.attempts;
  // Times are in order, so everything before the first fresh one has expired. An attempt exactly
  // one window old counts as expired.
  const auto fresh =
      std::find_if(a.begin(), a.end(), [&](Time t) { return now - t < options_.window; });
  a.erase(a.begin(), fresh);
}

void AttemptLimiter::MakeRoom(Time now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    DropOld(it->second, now);
    it = it->second.attempts.empty() ? sources_.erase(it) : std::next(it);
  }
  if (sources_.size() < options_.max_sources) return;
  auto quietest =
      std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        // back() is valid here because the sweep above has removed every source without attempts.
        return a.second.attempts.back() < b.second.attempts.back();
      });
  sources_.erase(quietest);
}

std::chrono::seconds AttemptLimiter::TryAttempt(std::string_view address) {
  const Time now = clock_.SteadyNow();
  std::string key = AttemptSourceKey(address);
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    // Room is made before the insertion, so the map never exceeds max_sources and the new entry
    // cannot be the one evicted.
    if (sources_.size() >= options_.max_sources) MakeRoom(now);
    it = sources_.emplace(std::move(key), Source{}).first;
    it->second.attempts.reserve(options_.max_attempts);
  }
  Source& source = it->second;
  DropOld(source, now);
  if (source.attempts.size() >= options_.max_attempts) {
    // With a 60 s window, an oldest attempt at 100 s and now at 118.5 s, 41.5 s are left and 42 is
    // returned. A refusal must never be zero, which means admission.
    const auto left = source.attempts.front() + options_.window - now;
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
  }
  source.attempts.push_back(now);
  return std::chrono::seconds(0);
}

void AttemptLimiter::Succeeded(std::string_view address) {
  const std::string key = AttemptSourceKey(address);
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  // The source may have been evicted between its attempt and its success.
  if (it == sources_.end() || it->second.attempts.empty()) return;
  it->second.attempts.pop_back();
  if (it->second.attempts.empty()) sources_.erase(it);
}

std::string AttemptSourceKey(std::string_view address) {
  if (const size_t zone = address.find('%'); zone != std::string_view::npos) {
    address = address.substr(0, zone);
  }
  // INET6_ADDRSTRLEN includes the terminator, so text that passes fits the buffer with its NUL.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return std::string(address);
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  std::array<unsigned char, 16> bytes{};
  // Plain IPv4 text fails the IPv6 parse and is returned as its own key.
  if (::inet_pton(AF_INET6, text, bytes.data()) != 1) return std::string(address);

  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
    if (::inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out) == nullptr) {
      return std::string(address);
    }
    return out;
  }
  // Clearing the lower 64 bits gives all hosts of one network the same key, and inet_ntop evens
  // out different spellings.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  if (::inet_ntop(AF_INET6, bytes.data(), out, sizeof out) == nullptr) return std::string(address);
  return std::string(out) + "/64";
}

std::string TooManyAttemptsMessage(std::chrono::seconds wait) {
  const long long n = wait.count();
  return "Too many failed attempts, please try again in " + std::to_string(n) +
         (n == 1 ? " second" : " seconds");
}

}  // namespace keelbox::security
