#include "core/time_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "unit/core/scoped_time_zone.h"

namespace keelbox::core {
namespace {

using namespace std::chrono;

TEST(TimeTextTest, SecondsAndTheFractionWithoutTrailingZeros) {
  const testing::ScopedTimeZone tz("CST-8");  // eight hours east of UTC, no tzdata needed
  const system_clock::time_point t = sys_days(2024y / March / 4) + 23h + 8min + 9s;
  struct Case {
    system_clock::duration extra;
    const char* seconds;
    const char* with_zone;
  } cases[] = {
      {0ns, "2024-03-05 07:08:09", "2024-03-05 07:08:09 +0800 CST"},
      {250ms, "2024-03-05 07:08:09", "2024-03-05 07:08:09.25 +0800 CST"},
      {1ns, "2024-03-05 07:08:09", "2024-03-05 07:08:09.000000001 +0800 CST"},
      {123456789ns, "2024-03-05 07:08:09", "2024-03-05 07:08:09.123456789 +0800 CST"},
      {999999999ns, "2024-03-05 07:08:09", "2024-03-05 07:08:09.999999999 +0800 CST"},
      // Before the epoch the second is rounded down, the fraction counted up from it.
      {-(sys_days(2024y / March / 4) - sys_days(1970y / January / 1)) - 23h - 8min - 9s - 500ms,
       "1970-01-01 07:59:59", "1970-01-01 07:59:59.5 +0800 CST"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalTimeText(t + c.extra), c.seconds);
    EXPECT_EQ(LocalTimeTextWithZone(t + c.extra), c.with_zone);
  }
}

}  // namespace
}  // namespace keelbox::core
