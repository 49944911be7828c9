/*
 * Turns text and doubles into exact decimals, calculates with them and writes them back as text.
 * Each value is an integer coefficient plus a scale that is never negative, so Parse folds an
 * exponent into one or the other, and FromDouble goes through Parse too. Operations on two values
 * first bring both to the larger scale, except multiplication, which adds the scales. Results are
 * not normalised: 1.5 and 1.50 keep different scales yet compare equal, and String drops the extra
 * zeros only in the text.
 */
#include "core/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace keelbox::core {
namespace {

constexpr int kMaxExponent = 1000;

// `n` must not be negative: the cast to unsigned would turn it into a huge power.
boost::multiprecision::cpp_int Pow10(int32_t n) {
  return boost::multiprecision::pow(boost::multiprecision::cpp_int(10), static_cast<unsigned>(n));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Decimal> Decimal::Parse(std::string_view text) {
  auto bad = [&]() {
    return Fail(ErrorKind::kInvalidArgument, "can't convert " + std::string(text) + " to decimal");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int32_t scale = 0;
  bool any_digit = false;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      any_digit = true;
      digits += c;
      if (seen_point) ++scale;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return bad();
  int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return bad();
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return bad();
    for (; i < text.size(); ++i) {
      if (!IsDigit(text[i])) return bad();
      exponent = exponent * 10 + (text[i] - '0');
      // Checked after every digit, so `exponent` never exceeds 10009 before the loop returns,
      // however long the text is.
      if (exponent > kMaxExponent) {
        return Fail(ErrorKind::kInvalidArgument,
                    "can't convert " + std::string(text) + " to decimal: exponent out of range");
      }
    }
    if (exp_negative) exponent = -exponent;
  }
  // Without leading zeros: the integer constructor reads "0..." as octal.
  const size_t nonzero = digits.find_first_not_of('0');
  Int coef(nonzero == std::string::npos ? std::string("0") : digits.substr(nonzero));
  // "1.5e3" has digits 15, scale 1 and exponent 3, which gives -2: the coefficient becomes 15 *
  // 100 and the scale 0. "2E-2" gives 2, so the coefficient stays 2 with scale 2.
  const int64_t shifted = static_cast<int64_t>(scale) - exponent;
  if (shifted >= 0) {
    scale = static_cast<int32_t>(shifted);
  } else {
    coef *= Pow10(static_cast<int32_t>(-shifted));
    scale = 0;
  }
  if (negative) coef = -coef;
  return Decimal(std::move(coef), scale);
}

Result<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) {
    return Fail(ErrorKind::kInvalidArgument, "can't convert a non-finite number to decimal");
  }
  char buf[64];
  // The shortest form may carry an exponent such as "1e+22", which Parse reads; those of finite
  // doubles stay well inside kMaxExponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  if (ec != std::errc()) {
    return Fail(ErrorKind::kInvalidArgument, "can't convert a number to decimal");
  }
  return Parse(std::string_view(buf, static_cast<size_t>(end - buf)));
}

Decimal::Int Decimal::Scaled(int32_t scale) const {
  if (scale == scale_) return coef_;
  return coef_ * Pow10(scale - scale_);
}

int Decimal::Compare(const Decimal& a, const Decimal& b) {
  const int32_t s = std::max(a.scale_, b.scale_);
  return a.Scaled(s).compare(b.Scaled(s));
}

Decimal Decimal::operator-() const { return Decimal(-coef_, scale_); }

Decimal operator+(const Decimal& a, const Decimal& b) {
  const int32_t s = std::max(a.scale_, b.scale_);
  return Decimal(a.Scaled(s) + b.Scaled(s), s);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  const int32_t s = std::max(a.scale_, b.scale_);
  return Decimal(a.Scaled(s) - b.Scaled(s), s);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal(a.coef_ * b.coef_, a.scale_ + b.scale_);
}

Decimal Decimal::Truncate() const {
  if (scale_ == 0) return *this;
  return Decimal(Int(coef_ / Pow10(scale_)), 0);  // cpp_int division truncates toward zero
}

Decimal Decimal::Round(int places) const {
  // Returns the value with its smaller scale and adds no zeros; StringFixed pads through Scaled
  // instead.
  if (places >= scale_) return *this;
  // Drop (scale_ - places) digits; a negative `places` keeps the result at scale 0 and
  // multiplies back afterwards.
  const int32_t drop = scale_ - places;
  const Int divisor = Pow10(drop);
  Int q = coef_ / divisor;
  const Int r = coef_ % divisor;  // same sign as coef_
  // Doubling the remainder tests for half without a fraction. For 1250 and places -2, the divisor
  // is 100, q is 12 and r is 50, so q becomes 13 and the result 1300.
  if (abs(r) * 2 >= divisor) q += coef_.sign();
  if (places >= 0) return Decimal(std::move(q), places);
  return Decimal(Int(q * Pow10(-places)), 0);
}

Result<int64_t> Decimal::ToInt64() const {
  const Int whole = Truncate().coef_;
  // The range check runs on the big integer, before the conversion. The fraction is already gone,
  // so a value just above the int64 maximum by a fraction still fits.
  if (whole > std::numeric_limits<int64_t>::max() || whole < std::numeric_limits<int64_t>::min()) {
    return Fail(ErrorKind::kInvalidArgument, "decimal " + String() + " does not fit in int64");
  }
  return whole.convert_to<int64_t>();
}

std::string Decimal::StringFixed(int places) const {
  const int32_t p = std::max(places, 0);
  const Decimal rounded = Round(p);
  const Int coef = rounded.Scaled(p);
  std::string digits = Int(abs(coef)).str();
  if (p > 0 && digits.size() <= static_cast<size_t>(p)) {
    // Leaves at least one digit before the point: coefficient 5 with p = 2 becomes "005" and is
    // written "0.05".
    digits.insert(0, static_cast<size_t>(p) + 1 - digits.size(), '0');
  }
  // The sign comes from the rounded coefficient, so -0.001 with two places gives "0.00" without a
  // minus.
  std::string out = coef.sign() < 0 ? "-" : "";
  if (p == 0) return out + digits;
  out.append(digits, 0, digits.size() - static_cast<size_t>(p));
  out += '.';
  out.append(digits, digits.size() - static_cast<size_t>(p));
  return out;
}

std::string Decimal::String() const {
  std::string s = StringFixed(scale_);
  // Without a point the zeros belong to the integer, and "100" must stay as it is.
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace keelbox::core
