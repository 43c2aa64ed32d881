#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/linux/EventLoop.h"

namespace vk::linux_backend {
namespace {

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

// A queue let go of in one of its own jobs cannot wait for its thread; the
// jobs posted before still run.
TEST(EventLoopTest, SerialQueueLetGoOfInItsOwnJobDoesNotWaitForItself) {
  auto queue = std::make_shared<ThreadSerialQueue>("com.vantrelkesto.test");
  auto owner = std::make_shared<std::shared_ptr<ThreadSerialQueue>>(queue);
  auto go = std::make_shared<std::promise<void>>();
  auto ranAfter = std::make_shared<std::promise<void>>();
  queue->async([started = go->get_future().share()] { started.wait(); });
  queue->async([owner] { owner->reset(); });
  queue->async([ranAfter] { ranAfter->set_value(); });
  queue.reset();
  go->set_value();
  EXPECT_EQ(ranAfter->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A background queue's jobs give way to the program's other threads: its
// thread runs nicer than an ordinary queue's.
TEST(EventLoopTest, ABackgroundQueuesThreadRunsNicerThanAnOrdinaryOne) {
  ThreadQueueFactory queues;
  auto niceness = [](SerialQueue& queue) {
    int nice = 0;
    queue.sync([&] { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
    return nice;
  };
  auto ordinary = queues.makeSerialQueue("com.vantrelkesto.test");
  auto background = queues.makeBackgroundSerialQueue("com.vantrelkesto.test.background");
  const int base = niceness(*ordinary);
  if (base >= 19) GTEST_SKIP() << "the tests already run at the lowest priority";
  EXPECT_GT(niceness(*background), base);
  EXPECT_EQ(base, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))) << "the calling thread keeps its own";
}

}  // namespace
}  // namespace vk::linux_backend
