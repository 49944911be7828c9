#include "core/time_text.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace keelbox::core {
namespace {

// Appends `t`'s whole seconds through strftime with `format`, in local time.
void AppendLocal(std::string& out, std::chrono::sys_seconds t, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  out.append(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace

// The text of the last second formatted is kept per thread (local time conversion takes a
// process-wide lock in the C library). A change of time zone (tzset) changes tzname and
// timezone, which invalidates the copy.
void AppendLocalTimeText(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local int64_t cached_second = INT64_MIN;
  thread_local const char* cached_zone = nullptr;
  thread_local long cached_offset = 0;
  thread_local std::string cached;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t count = secs.time_since_epoch().count();
  if (count != cached_second || cached_zone != tzname[0] || cached_offset != timezone) {
    cached.clear();
    AppendLocal(cached, secs, "%Y-%m-%d %H:%M:%S");
    cached_second = count;
    cached_zone = tzname[0];
    cached_offset = timezone;
  }
  out += cached;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendLocalTimeText(out, t);
  return out;
}

std::string LocalTimeTextWithZone(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = LocalTimeText(t);
  if (const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
      nanos != 0) {
    // Nine digits with leading zeros, then the trailing zeros cut.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, nanos + 1'000'000'000).ptr;
    std::string_view fraction(digits + 1, end);
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += '.';
    out += fraction;
  }
  AppendLocal(out, secs, " %z %Z");
  return out;
}

}  // namespace keelbox::core
