#include "core/time_text.h"

#include <charconv>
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

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendLocal(out, std::chrono::floor<std::chrono::seconds>(t), "%Y-%m-%d %H:%M:%S");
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
