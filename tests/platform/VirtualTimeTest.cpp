/*
 * Checks a simulated clock and the queues that run on it. Tests post jobs that append a name to
 * the fixture's list or set captured locals, then drive the clock and compare what ran and when.
 * Delays are simulated seconds, so nothing here sleeps. The fixture makes a fresh clock for each
 * test, so no job or elapsed time carries over.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sim/VirtualTime.h"

namespace vk::sim {
namespace {

class VirtualTimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualTime> time = VirtualTime::create();
  std::vector<std::string> ran;
  // The job captures the fixture by pointer and the name by copy, so it must not run after the
  // fixture is gone.
  Job record(std::string name) {
    return [this, name] { ran.push_back(name); };
  }
};

TEST_F(VirtualTimeTest, RunsJobsInDueOrderThenPostingOrder) {
  time->postAfter(0.2, record("late"));
  time->async(record("first"));
  time->postAfter(0.1, record("early"));
  time->async(record("second"));
  // At 0.15 both immediate jobs and the one due at 0.1 have run; "late", though posted first,
  // waits for 0.2.
  time->advance(0.15);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "early"}));
  time->advance(0.05);
  EXPECT_EQ(ran.back(), "late");
}

TEST_F(VirtualTimeTest, NothingRunsBeforeItsTime) {
  // The item is kept in a local because destroying it would cancel the job.
  auto item = time->asyncAfter(0.35, record("hold"));
  time->advance(0.349);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(item.isPending());
  time->advance(0.001);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_FALSE(item.isPending());
}

TEST_F(VirtualTimeTest, CancelledDestroyedAndReplacedItemsNeverRun) {
  WorkItem cancelled = time->asyncAfter(0.1, record("cancelled"));
  cancelled.cancel();
  { WorkItem dropped = time->asyncAfter(0.1, record("dropped")); }
  WorkItem field = time->asyncAfter(0.1, record("old"));
  // Assigning over a pending item cancels the job it held, so "old" never runs although its time
  // passes.
  field = time->asyncAfter(0.2, record("new"));
  time->advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"new"}));
}

TEST_F(VirtualTimeTest, RepeatingTimerTicksUntilCancelled) {
  int ticks = 0;
  WorkItem timer = time->repeating(2.0, [&] { ++ticks; });
  // Ticks fall at 2, 4 and 6; the next would be at 8.
  time->advance(6.5);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(timer.isPending());
  timer.cancel();
  time->advance(10);
  EXPECT_EQ(ticks, 3);
}

TEST_F(VirtualTimeTest, RunUntilStopsAtPredicateOrDeadline) {
  bool flag = false;
  time->postAfter(0.03, [&] { flag = true; });
  double start = time->seconds();
  EXPECT_TRUE(time->runUntil(0.05, [&] { return flag; }));
  // The wait ends at the job that satisfies the predicate and does not use up the remaining 0.02.
  EXPECT_NEAR(time->seconds() - start, 0.03, 1e-9);

  start = time->seconds();
  EXPECT_FALSE(time->runUntil(0.05, [] { return false; }));
  EXPECT_NEAR(time->seconds() - start, 0.05, 1e-9);
}

TEST_F(VirtualTimeTest, NestedRunUntilInsideAJobRunsLaterJobs) {
  bool innerSaw = false;
  time->async([&] {
    time->postAfter(0.01, record("inner"));
    // This wait runs inside a job that runUntilIdle is already running, so the clock must allow
    // re-entry. "inner" runs during the wait, before the outer job goes on.
    innerSaw = time->runUntil(0.1, [&] { return !ran.empty(); });
    ran.push_back("after-wait");
  });
  time->runUntilIdle();
  EXPECT_TRUE(innerSaw);
  EXPECT_EQ(ran, (std::vector<std::string>{"inner", "after-wait"}));
}

TEST_F(VirtualTimeTest, SerialQueueSyncRunsEarlierJobsFirst) {
  auto queue = time->makeSerialQueue("test");
  queue->async(record("async"));
  queue->sync(record("sync"));
  EXPECT_EQ(ran, (std::vector<std::string>{"async", "sync"}));
  EXPECT_EQ(queue->label(), "test");
}

TEST_F(VirtualTimeTest, SerialAndTaskJobsAreNotOnTheMainThread) {
  auto queue = time->makeSerialQueue("q");
  // Each flag starts opposite to its expected value, so a job that never ran fails the test too.
  bool onMain = true, taskOnMain = true, mainOnMain = false;
  queue->async([&] { onMain = time->isMainThread(); });
  time->detach([&](const CancelToken&) { taskOnMain = time->isMainThread(); });
  time->async([&] { mainOnMain = time->isMainThread(); });
  time->runUntilIdle();
  EXPECT_FALSE(onMain);
  EXPECT_FALSE(taskOnMain);
  EXPECT_TRUE(mainOnMain);
}

TEST_F(VirtualTimeTest, OtherThreadsMayPostWhileTheTestRuns) {
  // Hides the fixture's list. A plain int is enough only because the jobs run on the thread that
  // calls runUntilIdle; the other thread just posts them.
  int ran = 0;
  std::thread audio([&] {
    for (int i = 0; i < 200; ++i) time->async([&] { ++ran; });
  });
  while (ran < 200) time->runUntilIdle();
  audio.join();
  EXPECT_EQ(ran, 200);
}

TEST_F(VirtualTimeTest, ClocksMoveTogether) {
  auto uptime = time->uptimeNanoseconds();
  auto wall = time->now();
  time->advance(1.5);
  EXPECT_EQ(time->uptimeNanoseconds() - uptime, 1'500'000'000u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(time->now() - wall).count(), 1500);
}

}  // namespace
}  // namespace vk::sim
