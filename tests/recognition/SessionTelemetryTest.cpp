/*
 * Feeds hand-picked instants and sound levels to two telemetry records and reads their fields
 * back. Instants are nanosecond counts, and millisecondsSince measures them from the start instant
 * a record was built with. Tap and yield calls each fold one buffer into counts, maxima, averages
 * and first-seen marks, so the order of calls within a test decides the expected values.
 */
#include <gtest/gtest.h>

#include "recognition/SessionTelemetry.h"

namespace vk {
namespace {

constexpr uint64_t ms = 1'000'000;

TEST(SessionTelemetryTest, MillisecondsSinceStart) {
  // The answer is -1 when either instant is missing, while 0 is a real answer: 999'999 ns after
  // the start is still 0 whole milliseconds.
  const std::tuple<std::optional<uint64_t>, std::optional<uint64_t>, int64_t> cases[] = {
      {5000 * ms, 1000 * ms, 4000},
      {1000 * ms + 999'999, 1000 * ms, 0},  // truncated, not rounded
      {1000 * ms, 1000 * ms, 0},
      {999 * ms, 1000 * ms, -1},  // before the start
      {std::nullopt, 1000 * ms, -1},
      {1000 * ms, std::nullopt, -1},
  };
  for (auto [instant, start, expected] : cases) EXPECT_EQ(millisecondsSince(instant, start), expected);
}

TEST(SessionTelemetryTest, DualAttemptFirstSpeechAndGaps) {
  DualAttemptTelemetry t(1000 * ms);
  EXPECT_FALSE(t.recordTap(1010 * ms, 0.01f, 0.02f));
  EXPECT_FALSE(t.recordTap(1031 * ms, 0.03f, 0.05f));  // exactly the threshold is not speech
  // The return value marks the first speech buffer only. The next buffer is loud enough to raise
  // speechFrameCount to 2, yet its call returns false.
  EXPECT_TRUE(t.recordTap(1052 * ms, 0.2f, 0.6f));
  EXPECT_FALSE(t.recordTap(1302 * ms, 0.1f, 0.3f));
  EXPECT_EQ(t.tapCount, 4);
  EXPECT_EQ(t.speechFrameCount, 2);
  EXPECT_EQ(t.firstSpeechTapIndex, 3);
  EXPECT_FLOAT_EQ(*t.firstSpeechRMS, 0.2f);
  EXPECT_FLOAT_EQ(*t.firstSpeechPeak, 0.6f);
  EXPECT_EQ(t.firstSpeechUptime, 1052 * ms);
  // The gaps are 21, 21 and 1302 - 1052 = 250 ms, and the largest is kept.
  EXPECT_EQ(t.maxInterTapGapMs, 250);
  EXPECT_EQ(t.firstTapUptime, 1010 * ms);
  EXPECT_EQ(t.lastTapUptime, 1302 * ms);
  EXPECT_FLOAT_EQ(t.levels.maxRMS, 0.2f);
  EXPECT_FLOAT_EQ(t.levels.maxPeak, 0.6f);
  EXPECT_NEAR(t.levels.averageRMS(), (0.01 + 0.03 + 0.2 + 0.1) / 4, 1e-6);
  EXPECT_EQ(millisecondsSince(t.firstSpeechUptime, t.attemptStartUptime), 52);
}

TEST(SessionTelemetryTest, FirstBufferCountsNoGapAndAClockStepBackIsIgnored) {
  DualAttemptTelemetry t(0);
  t.recordTap(900 * ms, 0, 0);
  EXPECT_EQ(t.maxInterTapGapMs, 0);
  // Instants are unsigned, so a plain 800 - 900 would wrap round to an enormous gap.
  t.recordTap(800 * ms, 0, 0);  // earlier than the last buffer: no gap
  EXPECT_EQ(t.maxInterTapGapMs, 0);
}

TEST(SessionTelemetryTest, EmptyRecordsAverageZeroAndHaveNoElapsedTimes) {
  // Built without a start instant, so elapsed times have no base and come out as -1.
  DualAttemptTelemetry empty;
  EXPECT_EQ(empty.levels.averageRMS(), 0);
  EXPECT_EQ(millisecondsSince(2000 * ms, empty.attemptStartUptime), -1);
  SpeechAnalyzerSessionTelemetry sa(1000 * ms);
  EXPECT_EQ(sa.levels.averageRMS(), 0);
  EXPECT_EQ(sa.yieldLevels.averageRMS(), 0);
}

TEST(SessionTelemetryTest, AnalyzerTapsYieldsAndResults) {
  SpeechAnalyzerSessionTelemetry t(1000 * ms);
  EXPECT_FALSE(t.recordTap(1020 * ms, 0.01f, 0.1f));
  EXPECT_FALSE(t.recordYield(1021 * ms, 0.02f, 0.1f));
  EXPECT_TRUE(t.recordTap(1040 * ms, 0.05f, 0.2f));
  // Yields keep their own first-speech mark: the tap that found speech one millisecond earlier
  // does not use it up.
  EXPECT_TRUE(t.recordYield(1041 * ms, 0.04f, 0.3f));
  EXPECT_FALSE(t.recordYield(1061 * ms, 0.09f, 0.5f));
  EXPECT_EQ(t.recordResult(1100 * ms), 1);
  EXPECT_EQ(t.recordResult(1200 * ms), 2);
  EXPECT_EQ(t.tapCount, 2);
  EXPECT_EQ(t.speechFrameCount, 1);
  EXPECT_EQ(t.yieldCount, 3);
  EXPECT_EQ(t.yieldSpeechFrameCount, 2);
  EXPECT_EQ(t.firstYieldUptime, 1021 * ms);
  EXPECT_EQ(t.firstYieldSpeechUptime, 1041 * ms);
  EXPECT_EQ(t.firstResultUptime, 1100 * ms);
  EXPECT_FLOAT_EQ(t.yieldLevels.maxRMS, 0.09f);
  EXPECT_FLOAT_EQ(t.yieldLevels.maxPeak, 0.5f);
  // (0.02 + 0.04 + 0.09) / 3 = 0.05, with the quiet yield included.
  EXPECT_NEAR(t.yieldLevels.averageRMS(), 0.05, 1e-6);
  EXPECT_EQ(millisecondsSince(t.firstYieldSpeechUptime, t.sessionStartUptime), 41);
}

}  // namespace
}  // namespace vk
