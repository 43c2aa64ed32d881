/*
 * Judges from an attempt's counters and uptime stamps whether its capture and recognition are
 * alive, and turns each verdict into a log name or recovery reason. Both verdict functions work
 * down the chain from results to tap buffers to speech, so the first missing stage names the
 * failure. The grace calculation builds on the health verdict and the first-speech offset. Nothing
 * is kept between calls: the caller supplies the clock, the attempt's age and the deferral count.
 */
#include "recognition/DualCaptureLiveness.h"

namespace vk::dual_liveness {

namespace {
constexpr int64_t recentTapMs = 200;
constexpr int64_t speechGraceMs = 2500;
constexpr int maxDeferrals = 2;

bool hasResults(const DualAttemptTelemetry& t) { return t.primaryResultCount > 0 || t.classicResultCount > 0; }
}  // namespace

const char* name(DualCaptureLivenessDecision decision) {
  switch (decision) {
    case DualCaptureLivenessDecision::healthy: return "healthy";
    case DualCaptureLivenessDecision::noTapBuffers: return "noTapBuffers";
    case DualCaptureLivenessDecision::tapStalledAfterFirstBuffer: return "tapStalledAfterFirstBuffer";
    case DualCaptureLivenessDecision::tapWithoutUsableCapture: return "tapWithoutUsableCapture";
    case DualCaptureLivenessDecision::engineProcessingStall: return "engineProcessingStall";
  }
  return "healthy";
}

const char* recoveryReason(DualCaptureLivenessDecision decision) {
  switch (decision) {
    case DualCaptureLivenessDecision::healthy: return "";
    case DualCaptureLivenessDecision::noTapBuffers: return "no_tap_buffers";
    case DualCaptureLivenessDecision::tapStalledAfterFirstBuffer: return "tap_stalled_after_first_buffer";
    case DualCaptureLivenessDecision::tapWithoutUsableCapture: return "tap_without_usable_capture";
    case DualCaptureLivenessDecision::engineProcessingStall: return "engine_processing_stall";
  }
  return "";
}

// One buffer 250 ms old is a stall, while one 150 ms old is still healthy.
DualCaptureLivenessDecision startupVerdict(const DualAttemptTelemetry& t, uint64_t now) {
  if (hasResults(t)) return DualCaptureLivenessDecision::healthy;
  if (t.tapCount == 0) return DualCaptureLivenessDecision::noTapBuffers;
  // -1 (no stamp, or one from the future) counts as recent.
  const bool recent = millisecondsSince(now, t.lastTapUptime) < recentTapMs;
  if (t.tapCount == 1 && !recent) return DualCaptureLivenessDecision::tapStalledAfterFirstBuffer;
  return DualCaptureLivenessDecision::healthy;
}

// The order matters: each test relies on the earlier stages having passed, so a stall verdict
// implies that buffers and speech both arrived.
DualCaptureLivenessDecision healthVerdict(const DualAttemptTelemetry& t) {
  if (hasResults(t)) return DualCaptureLivenessDecision::healthy;
  if (t.tapCount == 0) return DualCaptureLivenessDecision::noTapBuffers;
  if (t.speechFrameCount == 0) return DualCaptureLivenessDecision::tapWithoutUsableCapture;
  return DualCaptureLivenessDecision::engineProcessingStall;
}

std::optional<int64_t> firstSpeechMs(const DualAttemptTelemetry& t) {
  const int64_t ms = millisecondsSince(t.firstSpeechUptime, t.attemptStartUptime);
  if (ms < 0) return std::nullopt;
  return ms;
}

std::optional<int64_t> speechGraceLeftMs(const DualAttemptTelemetry& t, int64_t attemptAgeMs, int deferrals) {
  if (deferrals >= maxDeferrals || healthVerdict(t) != DualCaptureLivenessDecision::engineProcessingStall)
    return std::nullopt;
  const auto speech = firstSpeechMs(t);
  // Speech later than the attempt's age would make the elapsed time negative and stretch the grace
  // beyond its limit.
  if (!speech || *speech > attemptAgeMs) return std::nullopt;
  const int64_t sinceSpeech = attemptAgeMs - *speech;
  if (sinceSpeech >= speechGraceMs) return std::nullopt;
  // At age 4000 ms with speech at 3000 ms, 1000 ms have passed and 1500 remain; the result is
  // never zero.
  return speechGraceMs - sinceSpeech;
}

}  // namespace vk::dual_liveness
