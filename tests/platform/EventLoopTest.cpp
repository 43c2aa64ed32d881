#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/EventLoop.h"

namespace vk::linux_backend {
namespace {

TEST(EventLoopTest, MainQueueRunsPostedJobsInOrderAndCancelsItems) {
  LoopMainQueue main;
  std::vector<int> order;
  main.async([&] { order.push_back(1); });
  WorkItem cancelled = main.asyncAfter(0.001, [&] { order.push_back(99); });
  cancelled.cancel();
  main.postAfter(0.01, [&] {
    order.push_back(3);
    main.quit();
  });
  main.async([&] { order.push_back(2); });
  main.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopTest, RunUntilReturnsWhenPredicateHoldsOrTimesOut) {
  LoopMainQueue main;
  std::atomic<bool> flag{false};
  std::thread other([&] { main.async([&] { flag = true; }); });
  EXPECT_TRUE(main.runUntil(5.0, [&] { return flag.load(); }));
  other.join();
  EXPECT_FALSE(main.runUntil(0.01, [] { return false; }));
}

TEST(EventLoopTest, SerialQueueRunsOffTheCallingThreadAndSyncWaits) {
  ThreadSerialQueue queue("com.vantrelkesto.test");
  std::vector<int> order;
  std::thread::id ranOn;
  queue.async([&] {
    order.push_back(1);
    ranOn = std::this_thread::get_id();
  });
  queue.sync([&] { order.push_back(2); });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(EventLoopTest, RepeatingTimerStopsWhenCancelled) {
  LoopMainQueue main;
  int ticks = 0;
  WorkItem timer = main.repeating(0.001, [&] { ++ticks; });
  main.runUntil(5.0, [&] { return ticks >= 3; });
  timer.cancel();
  int seen = ticks;
  main.runUntil(0.02, [] { return false; });
  EXPECT_EQ(ticks, seen);
}

}  // namespace
}  // namespace vk::linux_backend
