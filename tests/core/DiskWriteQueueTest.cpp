/*
 * Runs a write queue on virtual time to check how it treats delayed writes that share a key and
 * those that do not. Tests schedule operations built by op(), move the clock by hand or flush a
 * key, and then read from runs what ran and when, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/DiskWriteQueue.h"
#include "platform/sim/VirtualTime.h"

namespace vk {
namespace {

class DiskWriteQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::VirtualTime> time = sim::VirtualTime::create();
  std::shared_ptr<DiskWriteQueue> queue = DiskWriteQueue::create(*time);
  std::vector<std::pair<std::string, double>> runs;  // operation name, time it ran
  DiskWriteQueue::Operation op(std::string name) {
    return [this, name] { runs.emplace_back(name, time->seconds()); };
  }
};

TEST_F(DiskWriteQueueTest, BurstRunsOnlyTheNewestAfterTheDelay) {
  double start = time->seconds();
  queue->schedule("SessionStore:/x", 0.15, op("first"));
  time->advance(0.05);
  queue->schedule("SessionStore:/x", 0.15, op("second"));
  time->advance(0.05);
  queue->schedule("SessionStore:/x", 0.15, op("third"));
  // The third call, at 0.10 s, started the 0.15 s delay again, so the run is due at 0.25 s; 0.05 +
  // 0.05 + 0.149 = 0.249 s stops just short of it.
  time->advance(0.149);
  EXPECT_TRUE(runs.empty());
  time->advance(0.001);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "third");
  EXPECT_NEAR(runs[0].second - start, 0.25, 1e-9);
  time->advance(1);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(queue->completedWriteCount("SessionStore:/x"), 1);
}

TEST_F(DiskWriteQueueTest, DifferentKeysBothRun) {
  queue->schedule("a", 0.15, op("a"));
  queue->schedule("b", 0.15, op("b"));
  time->advance(0.2);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DiskWriteQueueTest, FlushWritesAtOnceAndTheDelayLaterDoesNothing) {
  queue->schedule("k", 0.15, op("pending"));
  queue->flush("k");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "pending");
  time->advance(1);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(queue->completedWriteCount("k"), 1);
}

TEST_F(DiskWriteQueueTest, FlushWithNothingPendingDoesNothing) {
  queue->flush("k");
  queue->schedule("k", 0.15, op("once"));
  time->advance(0.2);
  // The write has already run by its delay, so this flush must find nothing left under the key and
  // not run it twice.
  queue->flush("k");
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(DiskWriteQueueTest, FlushLeavesOtherKeysPending) {
  queue->schedule("a", 0.15, op("a"));
  queue->schedule("b", 0.15, op("b"));
  queue->flush("a");
  ASSERT_EQ(runs.size(), 1u);
  time->advance(0.15);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].first, "b");
}

}  // namespace
}  // namespace vk
