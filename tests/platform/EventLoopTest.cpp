#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vk::linux_backend
