/*
 * Checks Decimal, an exact base-ten number, mostly by parsing a text, applying one operation and
 * comparing the text that comes out. Comparing texts shows the scale and sign as well as the
 * value, so trailing zeros or a stray minus on zero would fail. Conversions from double and to
 * int64_t are tested at their limits, where they must report failure instead of a wrong number.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace keelbox::core {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
// parse the default value lets the test run on.
Decimal D(const char* text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(DecimalTest, ParsesAndWritesTheShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"12", "12"},
      {"-0.50", "-0.5"},
      {"+.5", "0.5"},
      {"3.", "3"},
      {"1.5e3", "1500"},
      {"2E-2", "0.02"},
      {"007.100", "7.1"},
      {"-0", "0"},
      {"0.000", "0"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"}};
  for (const auto& c : cases) EXPECT_EQ(D(c.in).String(), c.out) << c.in;
}

TEST(DecimalTest, RejectsWhatIsNotANumber) {
  // 1e1001 is well formed, so it is refused for the size of its exponent. Blanks around a number
  // are not trimmed.
  for (const char* text :
       {"", "-", ".", "1.2.3", "1e", "1e+", "abc", " 1", "1 ", "1,5", "0x10", "1e1001", "--1"}) {
    EXPECT_FALSE(Decimal::Parse(text).has_value()) << text;
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ((D("0.1") + D("0.2")).String(), "0.3");
  EXPECT_EQ(D("0.1") + D("0.2"), D("0.3"));
  EXPECT_EQ((D("200.10") - D("0.3") - D("0.3")).String(), "199.5");
  EXPECT_EQ((D("10.5") + D("2.25")).StringFixed(2), "12.75");
  EXPECT_EQ((D("931.51") * Decimal(int64_t{1} << 30)).String(), "1000201246474.24");
  EXPECT_EQ((D("-1.5") * D("-1.5")).String(), "2.25");
  EXPECT_EQ((-D("4.2")).String(), "-4.2");
}

TEST(DecimalTest, ComparesAcrossScales) {
  EXPECT_EQ(D("1.0"), D("1"));
  EXPECT_EQ(D("1"), 1);
  EXPECT_LT(D("1.0"), D("1.01"));
  EXPECT_GT(D("-1"), D("-1.5"));
  EXPECT_LE(D("1.00"), Decimal(1));
  EXPECT_TRUE(D("0.00").IsZero());
  EXPECT_EQ(D("-0.001").Sign(), -1);
}

TEST(DecimalTest, FromDoubleTakesTheShortestText) {
  // The double nearest to 0.1 is not exactly 0.1; the conversion takes the shortest digits that
  // read back as the same double.
  EXPECT_EQ(Decimal::FromDouble(10.5).value().String(), "10.5");
  EXPECT_EQ(Decimal::FromDouble(0.1).value().String(), "0.1");
  EXPECT_EQ(Decimal::FromDouble(-3.0).value().String(), "-3");
  EXPECT_EQ(Decimal::FromDouble(1e21).value().String(), "1000000000000000000000");
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(Decimal::FromDouble(std::numeric_limits<double>::infinity()).has_value());
}

TEST(DecimalTest, TruncatesTowardZero) {
  EXPECT_EQ(D("2.7").Truncate().String(), "2");
  EXPECT_EQ(D("-2.7").Truncate().String(), "-2");
  EXPECT_EQ(D("-0.7").ToInt64().value(), 0);
  // The fraction is cut before the range check: 9223372036854775807.9 still fits, while
  // 9223372036854775808 is one too large.
  EXPECT_EQ(D("9223372036854775807.9").ToInt64().value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(D("-9223372036854775808.9").ToInt64().value(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(D("9223372036854775808").ToInt64().has_value());
}

TEST(DecimalTest, RoundsHalvesAwayFromZero) {
  // Rounding can carry through all digits, as 99.995 to 100.00, and a negative value that rounds
  // to zero loses its sign, as -0.004 to 0.00.
  struct Case {
    const char* in;
    int places;
    const char* fixed;
  } cases[] = {{"100", 2, "100.00"}, {"2.345", 2, "2.35"},    {"-2.345", 2, "-2.35"},
               {"2.344", 2, "2.34"}, {"0.005", 2, "0.01"},    {"-0.004", 2, "0.00"},
               {"12.5", 0, "13"},    {"-12.5", 0, "-13"},     {"0.5", 3, "0.500"},
               {"1.999", 2, "2.00"}, {"99.995", 2, "100.00"}, {"7", 0, "7"}};
  for (const auto& c : cases) EXPECT_EQ(D(c.in).StringFixed(c.places), c.fixed) << c.in;
  // Negative places round left of the point: 1250 is 12.5 hundreds, and the half goes up to 13.
  EXPECT_EQ(D("1250").Round(-2).String(), "1300");
  EXPECT_EQ(D("2.345").Round(2), D("2.35"));
}

}  // namespace
}  // namespace keelbox::core
