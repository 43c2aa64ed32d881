#include <gtest/gtest.h>

#include <chrono>

#include "SessionHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk::testsupport {
namespace {

constexpr double micRate = 48000;
constexpr size_t framesPerBuffer = 512;

// A Dual session's own tap fills the attempt's telemetry and stamps the last
// tap on the engine's audio thread while the main thread reads it, and the
// health probe's recovery empties it while the tap still writes: every
// snapshot the main thread takes must be whole, never half an update, and
// the retry's tap counts every buffer it takes.
TEST(TapThreadTest, TelemetryWrittenOnTheTapThreadIsReadWhole) {
  SessionHarness h(SpeechEngine::dual);
  h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(SpeechEngine::dual));
  h.desktop.time->runUntilIdle();
  ASSERT_TRUE(h.start());
  auto engine = h.audioEngine();
  ASSERT_TRUE(engine && engine->hasTap());
  auto telemetry = [&h] { return h.r->session()->dual()->attemptTelemetry(); };
  // A tap thread that stops short fails the test instead of spinning it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto readWhole = [&] {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tap took " << engine->deliveredCount() << " buffers";
    auto t = telemetry();
    ASSERT_EQ(t.tapCount, t.levels.sampleCount);
    ASSERT_EQ(t.firstSpeechTapIndex.has_value(), t.speechFrameCount > 0);
  };

  // Speech neither recogniser answers: the health probe resets the capture
  // while the tap thread still writes. The startup probe before it finds
  // the tap running and speech heard.
  h.microphone->queue(sim::silence(0.2, micRate));
  h.microphone->queue(sim::sineWave(300, 0.4f, 8.0, micRate));
  engine->deliver(20);
  engine->play();
  for (double waited = 0; h.linesStartingWith("DUAL_START_BEGIN session=1 attempt=2 ").empty(); waited += 0.05) {
    ASSERT_LT(waited, 10.0) << "no retry";
    ASSERT_NO_FATAL_FAILURE(readWhole());
    h.advance(0.05);
  }
  EXPECT_EQ(h.linesStartingWith("DUAL_ENGINE_SOFT_RESET session=1 attempt=1 reason=engine_processing_stall").size(), 1u);
  engine->waitUntilDrained();

  // The retry's tap hears more while the main thread reads.
  const int tapsBefore = h.r->session()->dual()->tapTotals().tapBuffers;
  const int attemptTapsBefore = telemetry().tapCount;
  const size_t deliveredBefore = engine->deliveredCount();
  const int heard = 200;
  h.microphone->queue(sim::sineWave(300, 0.4f, heard * framesPerBuffer / micRate, micRate));
  engine->play();
  while (engine->deliveredCount() < deliveredBefore + heard) ASSERT_NO_FATAL_FAILURE(readWhole());
  engine->waitUntilDrained();

  const SessionTapSink& sink = *h.r->session()->tap();
  auto t = telemetry();
  EXPECT_EQ(h.r->session()->dual()->tapTotals().tapBuffers - tapsBefore, heard);
  EXPECT_EQ(t.tapCount - attemptTapsBefore, heard);
  EXPECT_EQ(h.r->session()->dual()->activeAttempt(), 2);
  EXPECT_TRUE(sink.with([](const SessionTapSink::State& s) { return s.lastTapBufferTime.has_value(); }));
}

}  // namespace
}  // namespace vk::testsupport
