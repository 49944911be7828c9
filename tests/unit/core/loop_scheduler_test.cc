#include "core/loop_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace keelbox::core {
namespace {

using namespace std::chrono_literals;
using Steady = LoopScheduler::SteadyTime;

TEST(LoopSchedulerTest, NextTickHoldsOneTickThatFellDueDuringARun) {
  const Steady t0{};
  const auto p = 30s;
  struct Case {
    std::chrono::nanoseconds run;  // how long the job ran after tick t0
    std::chrono::nanoseconds want;
  } cases[] = {
      {1s, 30s},    // quick job: wait for the next tick
      {29s, 30s},   // still before the next tick
      {30s, 30s},   // the next tick fell due as the job ended: held, runs at once
      {45s, 30s},   // one tick held
      {95s, 90s},   // three ticks fell due: one held (the latest), the others dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopScheduler::NextTick(t0, t0 + c.run, p) - t0, c.want) << c.run.count();
  }
}

// Loops on a manual clock: each step advances the clock, then waits until every loop waits for
// its next tick again, so the run counts are exact.
class LoopSchedulerClockTest : public ::testing::Test {
 protected:
  void Advance(Clock::Duration d, size_t loops = 1) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitWaitersForTest(loops));
  }

  ManualClock clock_;
  LoopScheduler loops_{clock_};
};

TEST_F(LoopSchedulerClockTest, FirstRunComesOnePeriodAfterStartThenEveryPeriod) {
  std::atomic<int> runs{0};
  loops_.Start("test", 30s, [&] { ++runs; });
  ASSERT_TRUE(clock_.AwaitWaitersForTest(1));
  Advance(30s - 1ns);
  EXPECT_EQ(runs.load(), 0);
  Advance(1ns);
  EXPECT_EQ(runs.load(), 1);
  Advance(29s);
  EXPECT_EQ(runs.load(), 1);
  Advance(1s);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(LoopSchedulerClockTest, ALongRunHoldsOneTickAndDropsTheOthers) {
  std::atomic<int> runs{0};
  loops_.Start("slow", 30s, [&] {
    // The first run lasts 95 s: the ticks at 60, 90 and 120 s fall due while it runs.
    if (runs++ == 0) clock_.Advance(95s);
  });
  ASSERT_TRUE(clock_.AwaitWaitersForTest(1));
  Advance(30s);  // the run at 30 s ends at 125 s; the held tick (120 s) runs at once
  EXPECT_EQ(runs.load(), 2);
  Advance(24s);  // 149 s
  EXPECT_EQ(runs.load(), 2);
  Advance(1s);  // 150 s: the next tick after the held one
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(LoopSchedulerClockTest, LoopsKeepTheirOwnPeriods) {
  std::atomic<int> fast{0}, slow{0};
  loops_.Start("fast", 10s, [&] { ++fast; });
  loops_.Start("slow", 30s, [&] { ++slow; });
  ASSERT_TRUE(clock_.AwaitWaitersForTest(2));
  for (int i = 0; i < 6; ++i) Advance(10s, 2);
  EXPECT_EQ(fast.load(), 6);
  EXPECT_EQ(slow.load(), 2);
}

TEST(LoopSchedulerTest, PeriodsAreScaledByTheClock) {
  ManualClock clock(ManualClock::SystemTime{}, 0.001);  // 30 s become 30 ms
  LoopScheduler loops(clock);
  std::atomic<int> runs{0};
  loops.Start("scaled", 30s, [&] { ++runs; });
  ASSERT_TRUE(clock.AwaitWaitersForTest(1));
  clock.Advance(30ms);
  ASSERT_TRUE(clock.AwaitWaitersForTest(1));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(LoopSchedulerClockTest, AJobThatThrowsDoesNotEndItsLoop) {
  std::atomic<int> runs{0};
  loops_.Start("throws", 10s, [&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(clock_.AwaitWaitersForTest(1));
  for (int i = 0; i < 3; ++i) Advance(10s);
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(LoopSchedulerClockTest, StopEndsWaitingLoopsAndLaterTicksRunNothing) {
  std::atomic<int> runs{0};
  loops_.Start("a", 30s, [&] { ++runs; });
  loops_.Start("b", 600s, [&] { ++runs; });
  ASSERT_TRUE(clock_.AwaitWaitersForTest(2));
  loops_.Stop();  // returns only once both threads have ended
  clock_.Advance(600s);
  EXPECT_EQ(runs.load(), 0);
  loops_.Start("after stop", 1s, [&] { ++runs; });
  loops_.Stop();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace keelbox::core
