/*
 * Turns task records into JSON text and back, folds state words into a known set, and handles the
 * timestamps and identifiers that the records carry. Decoding leaves a field at its default when
 * its key is missing or null, but refuses a value of the wrong type. The two time functions are a
 * pair: one writes UTC with nine fraction digits, the other accepts a zone offset and returns the
 * UTC instant. The functions share no state and can be called in any order.
 */
#include "remote/task_state.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "security/random.h"

namespace keelbox::remote {

using nlohmann::json;

std::string EncodeTaskState(const TaskState& s) {
  // The results are already JSON text, so they are parsed and nested as a value instead of being
  // quoted as a string; text that does not parse is stored as null.
  json results = core::ParseJson(s.results);
  if (results.is_discarded()) results = nullptr;
  json j = {{"TaskUUID", s.task_uuid},
            {"TaskName", s.task_name},
            {"State", s.state},
            {"Results", std::move(results)},
            {"Error", s.error},
            {"CreatedAt", s.created_at},
            {"TTL", s.ttl}};
  // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler, dump would
  // throw on a stray byte in an error message.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<TaskState> DecodeTaskState(std::string_view text) {
  json j = core::ParseJson(text);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(ErrorKind::kInvalidArgument, "task state is not a JSON object");
  }
  TaskState s;
  // False only when the key is present with another type; a missing or null key leaves `out`
  // untouched and counts as success.
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("TaskUUID", s.task_uuid) || !text_of("TaskName", s.task_name) ||
      !text_of("State", s.state) || !text_of("Error", s.error) ||
      !text_of("CreatedAt", s.created_at)) {
    return Fail(ErrorKind::kInvalidArgument, "task state has a key of the wrong type");
  }
  // Back to JSON text, so a string result keeps its quotes and a null becomes the text "null".
  if (auto it = j.find("Results"); it != j.end()) s.results = it->dump();
  if (auto it = j.find("TTL"); it != j.end() && !it->is_null()) {
    // A float is refused even when its value is whole, such as 60.0.
    if (!it->is_number_integer()) {
      return Fail(ErrorKind::kInvalidArgument, "task state has a key of the wrong type");
    }
    s.ttl = it->get<int64_t>();
  }
  return s;
}

std::string_view MapStateWord(std::string_view state) {
  for (std::string_view w :
       {kStateRetry, kStateStarted, kStateSuccess, kStateFailure, kStatePending, kStateReceived}) {
    // Returns the constant, not the argument, so the view stays valid after the caller's string is
    // gone.
    if (state == w) return w;
  }
  return kStateUnknown;
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds down where duration_cast rounds toward zero, so the fraction is never negative:
  // 0.25 s before the epoch becomes second -1 plus 750000000 ns.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  hh_mm_ss hms{secs - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                static_cast<long long>(frac));
  return buf;
}

Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return Fail(ErrorKind::kInvalidArgument,
                "parsing time \"" + std::string(text) + "\" as RFC 3339: bad format");
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && end == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // The size test comes first, which keeps the fixed indexes in range. The shortest form is 19
  // characters of date and time plus "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || !num(0, 4, y) ||
      !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is let through for leap seconds and rolls into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which keeps frac_ns below one second.
      if (digits < 9) frac_ns = frac_ns * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions to nanoseconds: ".25" gives 25, then seven multiplications make it
    // 250000000.
    for (int i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int offset_min = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh, zm;
    if (!num(pos + 1, 2, zh) || !num(pos + 4, 2, zm)) return bad();
    offset_min = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset_min 120 and becomes 10:00:00.
  sys_time<nanoseconds> t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} +
                            nanoseconds{frac_ns} - minutes{offset_min};
  return time_point_cast<system_clock::duration>(t);
}

std::string NewTaskUuid() {
  std::string b = security::RandomBytes(16);
  // Sets the version and variant bits of a version 4 UUID and keeps the other 122 bits random;
  // 0xab in byte 6 becomes 0x4b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kTaskUuidPrefix);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<unsigned char>(b[i]) >> 4) & 0xf];
    out += kHex[static_cast<unsigned char>(b[i]) & 0xf];
  }
  return out;
}

}  // namespace keelbox::remote
