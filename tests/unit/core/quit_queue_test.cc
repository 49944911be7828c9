/*
 * Checks that the queue has room for one signal, and the texts for two signals.
 */
#include "core/quit_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace keelbox::core {
namespace {

TEST(QuitQueueTest, HoldsOneSignalAndDropsTheRest) {
  QuitQueue q;
  EXPECT_TRUE(q.Post(SIGTERM));
  EXPECT_FALSE(q.Post(SIGINT));
  EXPECT_EQ(q.Wait(), SIGTERM);
  EXPECT_FALSE(q.TryTake().has_value());
  // Taking the signal freed the slot, so a new one is accepted.
  EXPECT_TRUE(q.Post(SIGINT));
  EXPECT_EQ(q.TryTake(), SIGINT);
}

TEST(QuitQueueTest, Descriptions) {
  EXPECT_STREQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_STREQ(SignalDescription(SIGTERM), "terminated");
}

}  // namespace
}  // namespace keelbox::core
