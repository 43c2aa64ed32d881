#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/LogRateLimit.h"
#include "platform/FileIO.h"
#include "platform/sim/SimDesktop.h"

namespace vk {
namespace {

class LogRateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file sink: its queue takes lines from any thread.
    installLogger(std::make_shared<Logger>(LogSwitches{false, false, true}, desktop.systemLog, desktop.time,
                                           desktop.time, desktop.folders->applicationSupport()));
  }
  void TearDown() override { installLogger(nullptr); }

  std::vector<std::string> lines() {
    desktop.time->runUntilIdle();
    std::vector<std::string> out;
    std::istringstream file(readWholeFile(desktop.folders->applicationSupport() / "debug.log").bytes);
    const std::string stamp = "2027-01-01T00:00:00Z ";
    for (std::string line; std::getline(file, line);) out.push_back(line.substr(stamp.size()));
    return out;
  }

  sim::SimDesktop desktop;
};

// Each second from its first line writes at most its share; the rest are
// counted in one line when that second ends, and the next second starts afresh.
TEST_F(LogRateLimitTest, ASecondKeepsItsShareAndCountsTheRest) {
  LogRateLimit limit(desktop.time, "Bus refusals", 3);
  for (int i = 0; i < 5; ++i) limit.log("refused " + std::to_string(i));
  desktop.time->advance(0.5);
  limit.log("refused 5");
  EXPECT_EQ(lines(), (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
  desktop.time->advance(0.5);
  limit.log("refused 6");
  desktop.time->advance(1.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"refused 0", "refused 1", "refused 2",
                                               "Bus refusals: dropped 3 lines, more than 3 a second", "refused 6"}));
  desktop.time->advance(5.0);
  EXPECT_EQ(lines().size(), 5u) << "a quiet second says nothing";
}

// Bus threads report refusals while the main thread reports its own lines.
TEST_F(LogRateLimitTest, LinesFromSeveralThreadsAreCountedOnce) {
  LogRateLimit limit(desktop.time, "Bus refusals", 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&limit] {
      for (int i = 0; i < 500; ++i) limit.log("refused");
    });
  for (auto& thread : threads) thread.join();
  desktop.time->advance(1.0);
  const auto written = lines();
  ASSERT_EQ(written.size(), 21u);
  EXPECT_EQ(written.back(), "Bus refusals: dropped 1980 lines, more than 20 a second");
}

TEST_F(LogRateLimitTest, ALimitGoneBeforeItsSecondEndsLeavesNothingBehind) {
  {
    LogRateLimit limit(desktop.time, "Bus refusals", 1);
    limit.log("kept");
    limit.log("dropped");
  }
  desktop.time->advance(2.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace vk
