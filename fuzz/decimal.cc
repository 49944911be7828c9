// The exact-decimal reader (core::Decimal::Parse: request amounts, disk sizes and stored
// spaces) and what the daemon does with what it reads: the shortest and fixed forms, rounding,
// truncation to an integer, sums, differences and products. The input is one number or two
// separated by a ","; its first eight bytes also go to FromDouble as a double.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/decimal.h"
#include "fuzz_support.h"

namespace keelbox::fuzz {
namespace {

using core::Decimal;

// The bytes per GB the space reports multiply with.
constexpr int64_t kBytesPerGb = int64_t{1} << 30;

// The check aborts when the parse fails, so the dereference below is reached only with a value;
// `what` is the message printed for that failure.
Decimal Reread(const std::string& text, const char* what) {
  auto d = Decimal::Parse(text);
  KEELBOX_FUZZ_CHECK(d.has_value(), what, text);
  return *d;
}

// Takes a number that has already been parsed and tests it alone: its text forms first, then
// truncation, then arithmetic identities. `text` is the raw input and serves only the failure
// messages.
void CheckOne(const Decimal& d, std::string_view text) {
  const std::string shortest = d.String();
  const Decimal again = Reread(shortest, "the shortest form does not read back");
  KEELBOX_FUZZ_CHECK(again == d, "the shortest form reads back as another number", text, shortest);
  KEELBOX_FUZZ_CHECK(again.String() == shortest, "the shortest form is not stable", shortest);
  KEELBOX_FUZZ_CHECK(shortest.find('.') == std::string::npos || shortest.back() != '0',
                     "the shortest form ends in a zero after the point", shortest);

  // With places = 2, a fixed form "1.50" has its point at index 1 and size 4, so 4 - 1 - 1 = 2
  // digits follow it. With places = 0 there must be no point at all.
  for (int places : {0, 2, 6}) {
    const std::string fixed = d.StringFixed(places);
    const size_t point = fixed.find('.');
    KEELBOX_FUZZ_CHECK(places == 0 ? point == std::string::npos
                                   : point != std::string::npos &&
                                         fixed.size() - point - 1 == static_cast<size_t>(places),
                       "a fixed form with the wrong number of places", text, fixed);
    KEELBOX_FUZZ_CHECK(Reread(fixed, "a fixed form does not read back") == d.Round(places),
                       "a fixed form is not the rounded number", text, fixed);
  }

  const Decimal whole = d.Truncate();
  // A zero result is accepted for either sign, since 0.5 and -0.5 both truncate to 0.
  KEELBOX_FUZZ_CHECK(whole.Sign() == 0 || whole.Sign() == d.Sign(), "truncation changed the sign",
                     text);
  // The bound depends on the sign: 2.7 gives 2, which is not above it and 0.7 away; -2.7 gives -2,
  // which is not below it and again 0.7 away. Rounding down to -3 would fail here.
  KEELBOX_FUZZ_CHECK(d.Sign() >= 0 ? whole <= d && d - whole < 1 : whole >= d && whole - d < 1,
                     "truncation is not toward zero", text, whole.String());
  if (auto i = whole.ToInt64()) {
    KEELBOX_FUZZ_CHECK(Decimal(*i) == whole, "ToInt64 changed the integer part", text);
  }
  (void)(d * Decimal(kBytesPerGb)).Truncate().ToInt64();

  KEELBOX_FUZZ_CHECK(-(-d) == d, "negating twice changed the number", text);
  KEELBOX_FUZZ_CHECK((d - d).IsZero(), "d - d is not zero", text);
  // Holds only if sums and differences are exact; a digit lost in d + d would show after the
  // subtraction.
  KEELBOX_FUZZ_CHECK(d + d - d == d, "d + d - d is not d", text);
  KEELBOX_FUZZ_CHECK(d * 1 == d, "d * 1 is not d", text);
  KEELBOX_FUZZ_CHECK((d * d).Sign() >= 0, "a square below zero", text);
}

void CheckTwo(const Decimal& a, const Decimal& b, std::string_view text) {
  KEELBOX_FUZZ_CHECK(a + b == b + a, "addition does not commute", text);
  KEELBOX_FUZZ_CHECK(a * b == b * a, "multiplication does not commute", text);
  KEELBOX_FUZZ_CHECK(a + b - b == a, "a + b - b is not a", text);
  KEELBOX_FUZZ_CHECK((a < b) == (b > a) && (a == b) == (b == a), "comparison is not antisymmetric",
                     text);
  KEELBOX_FUZZ_CHECK((a < b) == ((a - b).Sign() < 0), "comparison disagrees with the difference",
                     text);
}

void FuzzOne(std::string_view text) {
  auto d = Decimal::Parse(text);
  if (d) CheckOne(*d, text);

  // Splits at the first comma only, so "1,2,3" gives "1" and "2,3"; the pair is checked when both
  // halves parse.
  if (const size_t comma = text.find(','); comma != std::string_view::npos) {
    auto a = Decimal::Parse(text.substr(0, comma));
    auto b = Decimal::Parse(text.substr(comma + 1));
    if (a && b) CheckTwo(*a, *b, text);
  }

  if (text.size() >= sizeof(double)) {
    double v = 0;
    // Copied bytewise because the input need not be aligned for a double.
    std::memcpy(&v, text.data(), sizeof v);
    // A NaN must come back without a value: it compares unequal to itself, so the check below
    // would abort on it.
    if (auto from = Decimal::FromDouble(v)) {
      const std::string shortest = from->String();
      KEELBOX_FUZZ_CHECK(std::strtod(shortest.c_str(), nullptr) == v,
                         "FromDouble does not read back as the same double", shortest);
    }
  }
}

}  // namespace
}  // namespace keelbox::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelbox::fuzz::QuietLog();
  keelbox::fuzz::FuzzOne(keelbox::fuzz::Text(data, size));
  return 0;
}
