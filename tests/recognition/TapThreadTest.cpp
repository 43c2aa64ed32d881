#include <gtest/gtest.h>

#include <chrono>

#include "SessionHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk::testsupport {
namespace {

constexpr double micRate = 48000;
constexpr size_t framesPerBuffer = 512;

// A Dual session's own tap fills the attempt's telemetry and stamps the last
// tap on the engine's audio thread while the main thread reads it and begins
// the attempt's records again: every snapshot it takes must be whole, never
// half an update.
TEST(TapThreadTest, TelemetryWrittenOnTheTapThreadIsReadWhole) {
  SessionHarness h(SpeechEngine::dual);
  h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(SpeechEngine::dual));
  h.desktop.time->runUntilIdle();
  ASSERT_TRUE(h.start());
  // The first attempt hears nothing, so the startup probe retries the
  // session after its cooldown: attempt 2's tap hears what follows.
  h.advance(0.45);
  h.advance(0.34);
  ASSERT_EQ(h.linesStartingWith("DUAL_START_END session=1 attempt=2 startOK=true").size(), 1u);
  auto engine = h.audioEngine();
  ASSERT_TRUE(engine && engine->hasTap());

  h.microphone->queue(sim::silence(0.2, micRate));
  h.microphone->queue(sim::sineWave(300, 0.4f, 1.0, micRate));
  // Every buffer the tap takes, the last one padded with silence.
  const int heard = static_cast<int>((h.microphone->queuedFrames() + framesPerBuffer - 1) / framesPerBuffer);
  engine->play();
  h.r->beginDualAttempt(2);  // while the tap thread writes
  // A tap thread that stops short fails the test instead of spinning it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine->deliveredCount() < 100) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tap took " << engine->deliveredCount() << " buffers";
    auto t = h.r->dualAttemptTelemetry();
    ASSERT_EQ(t.tapCount, t.levels.sampleCount);
    ASSERT_EQ(t.firstSpeechTapIndex.has_value(), t.speechFrameCount > 0);
  }
  engine->waitUntilDrained();

  const SessionTapSink& sink = *h.r->session()->tap();
  auto t = h.r->dualAttemptTelemetry();
  int total = h.r->session()->dual()->tapTotals().tapBuffers;
  EXPECT_EQ(total, heard);
  EXPECT_LE(t.tapCount, total);
  EXPECT_EQ(h.r->session()->dual()->activeAttempt(), 2);
  EXPECT_TRUE(sink.with([](const SessionTapSink::State& s) { return s.lastTapBufferTime.has_value(); }));
}

}  // namespace
}  // namespace vk::testsupport
