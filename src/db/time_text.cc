/*
 * Converts between time points and the UTC text kept in the database. FormatTime writes down to
 * the microsecond. ParseTime moves one cursor, pos, through the text with two small helpers that
 * advance it only on success, checks the shape first and the ranges after, and applies the offset
 * last.
 */
#include "db/time_text.h"

#include <cstdio>

namespace keelbox::db {
namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // The length is tested before any character is read, and pos and out change only once all n
  // digits have passed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTime(TimePoint t, bool with_offset) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  // floor rounds toward the past, so a time before 1970 still gets a non-negative time of day: one
  // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(us - day);
  char buf[48];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld%s", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()),
      with_offset ? "+00:00" : "");
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  nanoseconds fraction{0};
  minutes offset{0};
  // A bare date skips this block and keeps time and offset at zero, which means midnight UTC.
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi) ||
        !Expect(s, pos, ':') || !Digits(s, pos, 2, sec)) {
      return std::nullopt;
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t ns = 0;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the ninth are consumed but dropped, so ns stays below one second.
        if (digits < 9) {
          ns = ns * 10 + (s[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Scales to nanoseconds: ".25" leaves ns at 25 after two digits, and seven more factors of
      // ten make it 250000000.
      for (int i = digits; i < 9; ++i) ns *= 10;
      fraction = nanoseconds(ns);
    }
    if (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!Digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!Digits(s, pos, 2, om)) return std::nullopt;
        // The sign covers hours and minutes alike: "-05:30" gives -330, and subtracting that below
        // turns 08:30 into 14:00 UTC.
        offset = minutes(sign * (oh * 60 + om));
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // A month or day of 0 fails ok(). Second 60 is let through and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + fraction - offset;
  return time_point_cast<TimePoint::duration>(t);
}

}  // namespace keelbox::db
