#include <gtest/gtest.h>

#include <cmath>

#include "RecognizerHarness.h"

namespace vk {
namespace {

using testsupport::RecognizerHarness;

// RMS and peak of a buffer's first channel (float buffers only; enough here).
std::pair<float, float> level(const PCMBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  double sum = 0;
  float peak = 0;
  for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
    sum += data[i] * data[i];
    peak = std::max(peak, std::fabs(data[i]));
  }
  return {static_cast<float>(std::sqrt(sum / buffer.frameLength())), peak};
}

// The audio thread fills the attempt's telemetry and stamps the last tap
// while the main thread reads it and starts a new attempt: every snapshot it
// takes must be whole, never half an update.
TEST(TapThreadTest, TelemetryWrittenOnTheTapThreadIsReadWhole) {
  RecognizerHarness h;
  auto r = h.make();
  r->setEngine(SpeechEngine::classic);
  h.desktop.time->runUntilIdle();
  h.microphone->queue(sim::silence(0.2, 48000));
  h.microphone->queue(sim::sineWave(300, 0.4f, 1.0, 48000));
  const uint64_t now = h.desktop.time->uptimeNanoseconds();
  const WallTime wallNow = h.desktop.time->now();
  // The tap holds the session's sink, the way the session taps do, never the recogniser.
  ASSERT_TRUE(r->startListening());
  auto sink = r->session()->tap();
  r->beginDualAttempt(1);

  auto engine = h.engines->makeEngine();
  auto sim = std::static_pointer_cast<sim::SimAudioEngine>(engine);
  AudioTap tap =
      engine->installTap(0, 512, engine->inputFormat(0), [sink, now, wallNow](const std::shared_ptr<const PCMBuffer>& b) {
        const auto measured = level(*b);
        const float rms = measured.first, peak = measured.second;
        sink->with([&](SessionTapSink::State& s) {
          s.lastTapBufferTime = wallNow;
          s.dualAttemptTelemetry.recordTap(now, rms, peak);
          s.dualAttemptTapBufferCount = s.dualAttemptTelemetry.tapCount;
          ++s.dualTapBufferCount;
        });
      });
  engine->start();
  sim->play();
  r->beginDualAttempt(2);  // while the tap thread writes
  while (sim->deliveredCount() < 100) {
    auto t = r->dualAttemptTelemetry();
    ASSERT_EQ(t.tapCount, t.levels.sampleCount);
    ASSERT_EQ(t.firstSpeechTapIndex.has_value(), t.speechFrameCount > 0);
  }
  sim->waitUntilDrained();
  engine->stop();
  auto t = r->dualAttemptTelemetry();
  int total = sink->with([](const SessionTapSink::State& s) { return s.dualTapBufferCount; });
  EXPECT_EQ(total, 113);  // 1.2 s at 48 kHz in 512-frame buffers
  EXPECT_LE(t.tapCount, total);
  EXPECT_EQ(r->session()->activeDualAttempt.load(), 2);
  EXPECT_TRUE(sink->with([](const SessionTapSink::State& s) { return s.lastTapBufferTime.has_value(); }));
}

}  // namespace
}  // namespace vk
