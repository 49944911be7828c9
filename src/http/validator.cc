/*
 * Checks text fields against named rules kept in a map from rule name to predicate.
 * RegisterNamedRules fills a Validator with the four predicates defined below, and Find hands one
 * back by name for the caller to run on a field's text. The predicates share no state and read
 * only their argument, so they can also be called directly. IsDateTime builds on IsDate, and
 * IsCheckName on CountChars.
 */
#include "http/validator.h"

#include <array>

#include "core/format.h"

namespace keelbox::http {

namespace {

// Bytes from 0x80 up match none of these ranges, so non-ASCII letters are refused whatever the
// locale.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by `n` digits at s[at]; -1 when they are not all digits.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsBuiltinRule(std::string_view name) {
  return name == "required" || name == "omitempty" || name == "min" || name == "max" ||
         name == "len";
}

}  // namespace

bool Validator::RegisterValidation(std::string name, RuleFn fn) {
  if (name.empty() || IsBuiltinRule(name) || !fn) return false;
  rules_[std::move(name)] = std::move(fn);
  return true;
}

const RuleFn* Validator::Find(std::string_view name) const {
  auto it = rules_.find(name);
  // The pointer leads into the map's own node, so it stays valid while other names are added.
  return it == rules_.end() ? nullptr : &it->second;
}

void RegisterNamedRules(Validator& validator) {
  validator.RegisterValidation("myEmail", IsMyEmail);
  validator.RegisterValidation("date", IsDate);
  validator.RegisterValidation("dateTime", IsDateTime);
  validator.RegisterValidation("checkName", IsCheckName);
}

bool IsMyEmail(std::string_view s) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    const char c = s[i];
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  const std::string_view domain = s.substr(at + 1);
  const size_t dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (!IsAsciiAlnum(domain[i]) && domain[i] != '-') return false;
  }
  // Everything after the first dot is the final label, so a second dot fails the letter-or-digit
  // test below: the domain "ab.cd" passes, "ab.cd.ef" does not.
  const std::string_view last = domain.substr(dot + 1);
  if (last.size() < 2 || last.size() > 6) return false;
  for (char c : last) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

bool IsDate(std::string_view s) {
  // The length test comes first so that s[4] and s[7] exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[static_cast<size_t>(month - 1)];
  // 2000-02-29 passes because 2000 divides by 400; 1900-02-29 fails, since 1900 divides by 100 but
  // not by 400 and February keeps its 28 days.
  if (month == 2 && IsLeapYear(year)) days = 29;
  return day <= days;
}

bool IsDateTime(std::string_view s) {
  if (s.size() != 19 || s[10] != ' ' || !IsDate(s.substr(0, 10))) return false;
  if (s[13] != ':' || s[16] != ':') return false;
  const int h = Digits(s, 11, 2);
  const int m = Digits(s, 14, 2);
  const int sec = Digits(s, 17, 2);
  return h >= 0 && h <= 23 && m >= 0 && m <= 59 && sec >= 0 && sec <= 59;
}

bool IsCheckName(std::string_view s) {
  const size_t n = CountChars(s);
  return n >= 3 && n <= 12;
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = core::Utf8Length(s, i);
    // A zero length still advances by one byte; otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace keelbox::http
