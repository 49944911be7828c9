/*
 * Pins down the two time conversions of the database layer: LocalTime, which wraps a TimePoint for
 * JSON and for column values, and the ParseTime and FormatTime pair, which carries times through
 * text. Most checks are tables of input and expected result. The text checks end with round trips,
 * so a change in writing that reading cannot follow fails here.
 */
#include "db/local_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "db/time_text.h"

namespace keelbox::db {
namespace {

using namespace std::chrono;

TEST(LocalTimeTest, JsonFormIsWholeUnixSeconds) {
  // The 999 ms are cut off, not rounded up.
  EXPECT_EQ(LocalTime(TimePoint(seconds(1714552215) + milliseconds(999))).Unix(), 1714552215);
  EXPECT_EQ(LocalTime().Unix(), 0);
}

TEST(LocalTimeTest, ZeroTimeIsStoredAsNull) {
  EXPECT_TRUE(LocalTime().ToDb().is_null());
  const TimePoint t = sys_days(2024y / May / 1) + 8h;
  EXPECT_EQ(LocalTime(t).ToDb(), Value(t));
}

TEST(LocalTimeTest, OnlyATimeIsAcceptedFromTheDatabase) {
  const TimePoint t = sys_days(2024y / May / 1) + 8h;
  EXPECT_EQ(LocalTime::FromDb(Value(t)), LocalTime(t));
  struct Case {
    Value value;
    const char* message;
  } cases[] = {
      {Value(5), "can not convert 5 to timestamp"},
      {Value("2024-05-01"), "can not convert 2024-05-01 to timestamp"},
      {Value(), "can not convert <nil> to timestamp"},
      {Value(true), "can not convert true to timestamp"},
      {Value(1.5), "can not convert 1.5 to timestamp"},
  };
  for (const auto& c : cases) {
    auto r = LocalTime::FromDb(c.value);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(TimeTextTest, ReadsTheFormsBothEnginesAndOlderFilesUse) {
  // The base is in UTC: 16:30:15 at +08:00 and 03:30:15 at -0500 both come back to 08:30:15 once
  // the offset is taken off.
  const TimePoint base = sys_days(2024y / May / 1) + 8h + 30min + 15s;
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2024-05-01 08:30:15", base},
      {"2024-05-01T08:30:15Z", base},
      {"2024-05-01 08:30:15.250", base + 250ms},
      {"2024-05-01 08:30:15.250000+00:00", base + 250ms},
      {"2024-05-01 16:30:15.123456789+08:00", base + 123456789ns},
      {"2024-05-01 03:30:15-0500", base},
      {"2024-05-01", sys_days(2024y / May / 1)},
      {"0000-00-00 00:00:00", std::nullopt},
      {"2024-13-01 00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-05-01 08:30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(TimeTextTest, WritesUtcWithMicroseconds) {
  const TimePoint t = sys_days(2024y / May / 1) + 8h + 30min + 15s + 250ms + 7us;
  EXPECT_EQ(FormatTime(t, true), "2024-05-01 08:30:15.250007+00:00");
  EXPECT_EQ(FormatTime(t, false), "2024-05-01 08:30:15.250007");
  EXPECT_EQ(ParseTime(FormatTime(t, true)), t);
  // This time is half a second before the epoch, a negative count. Splitting it by rounding toward
  // zero would pair the fraction with the wrong second.
  const TimePoint before_epoch = sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms;
  EXPECT_EQ(ParseTime(FormatTime(before_epoch, true)), before_epoch);
}

}  // namespace
}  // namespace keelbox::db
