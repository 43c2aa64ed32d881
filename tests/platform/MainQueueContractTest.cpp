/*
 * Runs one set of checks against two main queues, a plain loop and one built on Qt. Every test
 * gets a fresh queue, hands it jobs or timers, and then serves them from the test's own thread,
 * either with run, which lasts until a job calls quit, or with runUntil, which ends on a predicate
 * or a timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "DesktopTestSupport.h"
#include "platform/linux/EventLoop.h"
#include "platform/linux/QtMainQueue.h"

// What every main queue of the real desktop promises, checked on each of them.

namespace vk::linux_backend {
namespace {

struct PlainLoop {
  static std::unique_ptr<LoopMainQueue> make() { return std::make_unique<LoopMainQueue>(); }
};

struct QtLoop {
  static std::unique_ptr<QtMainQueue> make() {
    // Qt needs an application object before its events can be served, so this call comes before
    // the queue is made.
    testsupport::guiApplication();
    return std::make_unique<QtMainQueue>();
  }
};

template <typename Loop>
class MainQueueContractTest : public ::testing::Test {
 protected:
  // decltype keeps the concrete queue type, so the tests need no common base class.
  decltype(Loop::make()) main = Loop::make();
};

using Loops = ::testing::Types<PlainLoop, QtLoop>;
TYPED_TEST_SUITE(MainQueueContractTest, Loops);

TYPED_TEST(MainQueueContractTest, RunsPostedJobsInOrderAndCancelsItems) {
  auto& main = *this->main;
  std::vector<int> order;
  main.async([&] { order.push_back(1); });
  WorkItem cancelled = main.asyncAfter(0.001, [&] { order.push_back(99); });
  cancelled.cancel();
  WorkItem replaced = main.asyncAfter(0.001, [&] { order.push_back(98); });
  // Assigning over a pending item must drop its job: 4 runs and 98 does not.
  replaced = main.asyncAfter(0.002, [&] { order.push_back(4); });
  main.postAfter(0.03, [&] {
    order.push_back(5);
    main.quit();
  });
  main.async([&] { order.push_back(2); });
  main.async([&] { order.push_back(3); });
  main.run();
  // Posted jobs run in the order they were posted, and timers in the order
  // they come due; a timer due before the loop gets to the posted jobs (a
  // busy machine) may run among them.
  std::vector<int> posted, timed;
  // Cancelled jobs 98 and 99 would land in timed, so the exact comparison below catches them if
  // they run.
  for (int job : order) (job <= 3 ? posted : timed).push_back(job);
  EXPECT_EQ(posted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(timed, (std::vector<int>{4, 5}));
  EXPECT_FALSE(replaced.isPending()) << "an item that has run is no longer pending";
}

TYPED_TEST(MainQueueContractTest, JobsFromOtherThreadsRunOnTheMainThread) {
  auto& main = *this->main;
  std::atomic<int> onMain{0}, elsewhere{0};
  auto record = [&] { (main.isMainThread() ? onMain : elsewhere)++; };
  WorkItem later;
  std::thread other([&] {
    EXPECT_FALSE(main.isMainThread());
    main.async(record);
    main.postAfter(0.005, record);
    later = main.asyncAfter(0.005, record);
  });
  other.join();
  // Waiting for the sum lets a job on the wrong thread end the wait at once, and the next check
  // then fails.
  EXPECT_TRUE(main.runUntil(5.0, [&] { return onMain + elsewhere == 3; }));
  EXPECT_EQ(onMain, 3);
}

TYPED_TEST(MainQueueContractTest, RunUntilReturnsWhenThePredicateHoldsOrTimesOut) {
  auto& main = *this->main;
  std::atomic<bool> flag{false};
  // Set without any job: the wait must still look at the predicate again.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = true;
  });
  EXPECT_TRUE(main.runUntil(1.0, [&] { return flag.load(); }));
  other.join();
  EXPECT_FALSE(main.runUntil(0.01, [] { return false; }));
  // Even with no time to wait, the predicate is looked at once.
  EXPECT_TRUE(main.runUntil(0, [] { return true; }));
}

TYPED_TEST(MainQueueContractTest, NestedWaitInsideAJobKeepsServingJobsAndTimers) {
  auto& main = *this->main;
  bool posted = false, fired = false, waited = false;
  main.async([&] {
    main.async([&] { posted = true; });
    main.postAfter(0.005, [&] { fired = true; });
    // The outer job is still running, so only this inner wait can serve the two jobs it has just
    // queued.
    waited = main.runUntil(5.0, [&] { return posted && fired; });
    main.quit();
  });
  main.run();
  EXPECT_TRUE(waited);
}

TYPED_TEST(MainQueueContractTest, RepeatingTimerStopsWhenCancelledEvenFromItsOwnJob) {
  auto& main = *this->main;
  int ticks = 0;
  WorkItem timer;
  timer = main.repeating(0.001, [&] {
    if (++ticks == 3) timer.cancel();
  });
  EXPECT_TRUE(main.runUntil(5.0, [&] { return ticks >= 3; }));
  // Leaves 30 ms, room for many 1 ms ticks, in which a timer that was not really stopped would
  // show.
  main.runUntil(0.03, [] { return false; });
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace vk::linux_backend
