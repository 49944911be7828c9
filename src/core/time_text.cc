/*
 * Formats time points, either in local time through strftime or in UTC by calendar arithmetic.
 * LocalTimeTextWithZone extends LocalTimeText, which goes through AppendLocalTimeText and its
 * per-thread copy of the last second; the zone suffix is formatted afresh on each call. Rfc3339
 * depends on neither the time zone nor that copy.
 */
#include "core/time_text.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace keelbox::core {
namespace {

// Appends `t`'s whole seconds through strftime with `format`, in local time.
void AppendLocal(std::string& out, std::chrono::sys_seconds t, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, and then nothing is appended.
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
  // Rounds down also before 1970: -0.5 s belongs to second -1, where a cast would give 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t count = secs.time_since_epoch().count();
  // The zone name is compared by address, not by its characters.
  if (count != cached_second || cached_zone != tzname[0] || cached_offset != timezone) {
    cached.clear();
    AppendLocal(cached, secs, "%Y-%m-%d %H:%M:%S");
    cached_second = count;
    // Read after the conversion, since localtime_r may itself set up the zone data.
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
    // Adding 10^9 forces a tenth digit that keeps the leading zeros: 50,000,000 gives
    // "1050000000", and skipping the first digit leaves "050000000", trimmed to "05".
    const auto end = std::to_chars(digits, digits + sizeof digits, nanos + 1'000'000'000).ptr;
    std::string_view fraction(digits + 1, end);
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += '.';
    out += fraction;
  }
  AppendLocal(out, secs, " %z %Z");
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // A default-constructed time point equals the clock's epoch and counts as the zero time here.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring here and for the day keeps the time of day and the fraction from going negative
  // before 1970.
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // 250,000,000 ns prints as ".250000000" and is cut to ".25". Skipping 0 matters, as trimming
  // would otherwise leave a bare ".".
  if (int64_t frac = (ns - secs).count(); frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view digits(buf, static_cast<size_t>(n));
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace keelbox::core
