/*
 * Checks that VK_ASSERT_MAIN_QUEUE passes on the main queue and stops the process on another one,
 * the latter only in builds without NDEBUG.
 */
#include "core/MainQueueCheck.h"

#include <gtest/gtest.h>

#include "platform/sim/VirtualTime.h"

namespace vk {
namespace {

void mainQueueOnly(MainQueue& queue) { VK_ASSERT_MAIN_QUEUE(queue); }

TEST(MainQueueCheckTest, PassesOnTheMainQueue) {
  auto time = sim::VirtualTime::create();
  // The test body itself counts as the main queue, even outside a queued block.
  mainQueueOnly(*time);
  bool ran = false;
  time->async([&] {
    mainQueueOnly(*time);
    ran = true;
  });
  time->runUntilIdle();
  EXPECT_TRUE(ran);
}

#ifndef NDEBUG
TEST(MainQueueCheckDeathTest, StopsADebugBuildCalledFromAnotherQueue) {
  EXPECT_DEATH(
      {
        auto time = sim::VirtualTime::create();
        auto queue = time->makeSerialQueue("other");
        queue->async([&] { mainQueueOnly(*time); });
        time->runUntilIdle();
      },
      "called off the main queue");
}
#endif

}  // namespace
}  // namespace vk
