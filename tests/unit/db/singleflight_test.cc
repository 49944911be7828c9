/*
 * Checks that overlapping calls to Group::Do with one key share a single run and its value or
 * error, and that a different key does not wait. Latches hold the first callback open until the
 * other caller is in place, so the overlap does not depend on sleeps.
 */
#include "db/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace keelbox::db {
namespace {

TEST(GroupTest, ConcurrentCallersWithOneKeyShareOneRun) {
  Group<std::string> group;
  std::atomic<int> runs{0};
  std::latch started(1);
  std::latch release(1);
  Result<std::string> first, second;

  std::thread a([&] {
    first = group.Do("access_token_dev", [&]() -> Result<std::string> {
      ++runs;
      started.count_down();
      release.wait();
      return "token-1";
    });
  });
  // After this, a's callback is known to be running, so b must arrive second and its own callback
  // must not run.
  started.wait();
  std::thread b([&] {
    second = group.Do("access_token_dev", [&]() -> Result<std::string> {
      ++runs;
      return "token-2";
    });
  });
  while (group.WaitingForTest("access_token_dev") == 0) std::this_thread::yield();
  // By now b is waiting on the key. Released earlier, a could finish first and b would start its
  // own run, giving two runs and "token-2".
  release.count_down();
  a.join();
  b.join();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(first, "token-1");
  EXPECT_EQ(second, "token-1");

  // The key was forgotten: the next call runs again.
  auto third = group.Do("access_token_dev", [&]() -> Result<std::string> {
    ++runs;
    return "token-3";
  });
  EXPECT_EQ(third, "token-3");
  EXPECT_EQ(runs.load(), 2);
}

TEST(GroupTest, WaitersReceiveTheErrorToo) {
  Group<int> group;
  std::latch started(1);
  std::latch release(1);
  Result<int> first, second;
  std::thread a([&] {
    first = group.Do("k", [&]() -> Result<int> {
      started.count_down();
      release.wait();
      return Fail(ErrorKind::kUnavailable, "cloud down");
    });
  });
  started.wait();
  std::thread b([&] { second = group.Do("k", [] { return Result<int>(7); }); });
  while (group.WaitingForTest("k") == 0) std::this_thread::yield();
  // The callback of b would return 7, so the error found in second proves that b was waiting and
  // took a's outcome.
  release.count_down();
  a.join();
  b.join();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "cloud down");
  EXPECT_EQ(second.error().kind, ErrorKind::kUnavailable);
}

TEST(GroupTest, DifferentKeysRunIndependently) {
  Group<int> group;
  std::latch started(1);
  std::latch release(1);
  std::thread a([&] {
    (void)group.Do("a", [&]() -> Result<int> {
      started.count_down();
      release.wait();
      return 1;
    });
  });
  started.wait();
  // Runs at once although "a" is still running.
  EXPECT_EQ(group.Do("b", [] { return Result<int>(2); }), 2);
  // Counted down after the call for "b", so if that call waited for "a" the test would hang rather
  // than fail.
  release.count_down();
  a.join();
}

}  // namespace
}  // namespace keelbox::db
