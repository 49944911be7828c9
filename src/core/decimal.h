#pragma once

// Exact decimal numbers: an arbitrary-precision integer coefficient and a count of digits after
// the point (value = coefficient / 10^scale). Sums, differences and products are exact; nothing
// goes through binary floating point except FromDouble, which takes the shortest decimal text
// that reads back as the same double.

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::core {

class Decimal {
 public:
  // Zero.
  Decimal() = default;
  // Whole numbers convert implicitly, so `d + 1` and `d == 0` read naturally.
  Decimal(int64_t v) : coef_(v) {}  // NOLINT(google-explicit-constructor)
  Decimal(int v) : coef_(v) {}      // NOLINT(google-explicit-constructor)

  // Reads "12", "-0.50", "+.5", "3.", "1.5e3", "2E-2". Blanks around the number are not
  // allowed; exponents are limited to +-1000.
  static Result<Decimal> Parse(std::string_view text);
  // The shortest decimal that reads back as `v` (10.5 -> 10.5, 0.1 -> 0.1); an error for NaN and
  // infinities.
  static Result<Decimal> FromDouble(double v);

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return Compare(a, b) <=> 0;
  }

  int Sign() const { return coef_.sign(); }
  bool IsZero() const { return coef_.is_zero(); }

  // The integer part, dropping the fraction toward zero (-2.7 -> -2).
  Decimal Truncate() const;
  // Rounded to `places` digits after the point, halves away from zero (2.345 -> 2.35,
  // -2.345 -> -2.35). A negative `places` rounds to tens, hundreds and so on.
  Decimal Round(int places) const;
  // The integer part as a 64-bit integer; an error when it does not fit.
  Result<int64_t> ToInt64() const;

  // Shortest form without trailing zeros after the point: "12.75", "100", "-0.5".
  std::string String() const;
  // Rounded (halves away from zero) and written with exactly `places` digits after the point:
  // "100.00", "12.75". A non-positive `places` writes the rounded integer.
  std::string StringFixed(int places) const;

 private:
  using Int = boost::multiprecision::cpp_int;

  Decimal(Int coef, int32_t scale) : coef_(std::move(coef)), scale_(scale) {}
  // `coef_` expressed with `scale` digits after the point (scale >= scale_).
  Int Scaled(int32_t scale) const;
  static int Compare(const Decimal& a, const Decimal& b);

  Int coef_;
  int32_t scale_ = 0;  // digits after the point, never negative
};

}  // namespace keelbox::core
