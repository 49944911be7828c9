/*
 * Drives AttemptLimiter by a clock that moves when a test advances it, so each expected wait is an
 * exact number. TryAttempt both asks and records: an answer of 0 s lets the attempt through and
 * counts it as a failure, and a longer answer is the wait and records nothing. Succeeded takes
 * such a count back once the password proves right. The last two tests cover the key a source is
 * counted under and the text shown to a refused user.
 */
#include "security/attempt_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace keelbox::security {
namespace {

using namespace std::chrono_literals;

TEST(AttemptLimiterTest, TenFailuresAMinuteThenTheWaitUntilTheOldestLeaves) {
  core::ManualClock clock;
  AttemptLimiter limiter(clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s) << i;
    clock.Advance(2s);
  }
  // The oldest failure was 20 s ago; refused attempts are not counted.
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 40s);
  // The clock goes from 20 s to 59.5 s. The attempt made at 0 s leaves at 60 s, so half a second
  // remains.
  clock.Advance(39500ms);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 1s);  // rounded up
  EXPECT_EQ(limiter.TryAttempt("192.0.2.8"), 0s);  // another host is not held up
  // At exactly 60 s the first failure no longer counts. The attempt let through takes the freed
  // tenth place, so the one after it waits for the failure from 2 s.
  clock.Advance(500ms);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 2s);  // the next oldest is 58 s old
}

TEST(AttemptLimiterTest, ASuccessIsNotCountedAsAFailure) {
  core::ManualClock clock;
  AttemptLimiter limiter(clock, {.max_attempts = 3});
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(limiter.TryAttempt("192.0.2.7"), 0s) << i;
    limiter.Succeeded("192.0.2.7");
  }
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s);
  // A success takes back only its own attempt: guesses between successes still count.
  limiter.Succeeded("192.0.2.7");
  // One failure is left from the two above, so these two fill the limit of 3. The clock has not
  // moved, hence the full 60 s.
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 0s);
  EXPECT_EQ(limiter.TryAttempt("192.0.2.7"), 60s);
}

TEST(AttemptLimiterTest, SourcesCountByAddressAndIpv6Network) {
  core::ManualClock clock;
  // With a limit of 1, a wait on the second attempt shows that two addresses share a key.
  AttemptLimiter limiter(clock, {.max_attempts = 1});
  EXPECT_EQ(limiter.TryAttempt("2001:db8:1:2::10"), 0s);
  EXPECT_EQ(limiter.TryAttempt("2001:db8:1:2:aaaa::99"), 60s);  // the same /64
  EXPECT_EQ(limiter.TryAttempt("2001:db8:1:3::10"), 0s);
  EXPECT_EQ(limiter.TryAttempt("10.0.0.1"), 0s);
  EXPECT_EQ(limiter.TryAttempt("::ffff:10.0.0.1"), 60s);  // IPv4 in IPv6 clothing
  EXPECT_EQ(limiter.TryAttempt("10.0.0.2"), 0s);
}

TEST(AttemptLimiterTest, MemoryIsBoundedByForgettingTheQuietestSource) {
  core::ManualClock clock;
  AttemptLimiter limiter(clock, {.max_attempts = 1, .max_sources = 3});
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    EXPECT_EQ(limiter.TryAttempt(a), 0s);
    clock.Advance(1s);
  }
  EXPECT_EQ(limiter.TryAttempt("10.0.0.4"), 0s);  // 10.0.0.1 is forgotten
  // Tried at 2 s and asked again at 3 s: 59 s remain, so this source was kept.
  EXPECT_EQ(limiter.TryAttempt("10.0.0.3"), 59s);
  EXPECT_EQ(limiter.TryAttempt("10.0.0.1"), 0s);
}

TEST(AttemptSourceKeyTest, Keys) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AttemptSourceKey(c.address), c.key) << c.address;
}

TEST(TooManyAttemptsMessageTest, SaysHowLongToWait) {
  EXPECT_EQ(TooManyAttemptsMessage(42s),
            "Too many failed attempts, please try again in 42 seconds");
  EXPECT_EQ(TooManyAttemptsMessage(1s), "Too many failed attempts, please try again in 1 second");
}

}  // namespace
}  // namespace keelbox::security
