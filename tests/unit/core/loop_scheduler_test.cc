#include "core/loop_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(LoopSchedulerTest, FirstRunComesOnePeriodAfterStartAndStopEndsTheLoops) {
  SystemClock clock(0.001);  // 30 s become 30 ms
  LoopScheduler loops(clock);
  std::atomic<int> runs{0};
  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> first{};
  loops.Start("test", 30s, [&] {
    if (runs++ == 0) first = std::chrono::steady_clock::now();
  });
  while (runs.load() < 2 && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  loops.Stop();
  EXPECT_GE(runs.load(), 2);
  EXPECT_GE(first.load() - started, 30ms);
}

TEST(LoopSchedulerTest, AJobThatThrowsDoesNotEndItsLoop) {
  SystemClock clock(0.001);
  LoopScheduler loops(clock);
  std::atomic<int> runs{0};
  loops.Start("throws", 10s, [&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  const auto started = std::chrono::steady_clock::now();
  while (runs.load() < 3 && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  loops.Stop();
  EXPECT_GE(runs.load(), 3);
}

}  // namespace
}  // namespace keelbox::core
