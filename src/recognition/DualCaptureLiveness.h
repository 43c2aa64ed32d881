#pragma once

#include <cstdint>
#include <optional>

#include "recognition/SessionTelemetry.h"

namespace vk {

// What a Dual probe concludes about the attempt it watches.
enum class DualCaptureLivenessDecision {
  healthy,
  noTapBuffers,
  tapStalledAfterFirstBuffer,
  tapWithoutUsableCapture,
  engineProcessingStall,
};

namespace dual_liveness {

// "healthy", "noTapBuffers", ...
const char* name(DualCaptureLivenessDecision decision);
// The recovery reason a verdict other than healthy asks for: "no_tap_buffers", ...
const char* recoveryReason(DualCaptureLivenessDecision decision);

// The startup probe: a single buffer followed by 200 ms of nothing is a tap
// that stalled; more buffers, or any result, count as alive.
DualCaptureLivenessDecision startupVerdict(const DualAttemptTelemetry& telemetry, uint64_t now);
// The health probe and its rechecks: buffers without speech and speech
// without results are told apart.
DualCaptureLivenessDecision healthVerdict(const DualAttemptTelemetry& telemetry);

// Milliseconds from the attempt's start to its first speech; none when either
// is unknown or the speech seems to come first.
std::optional<int64_t> firstSpeechMs(const DualAttemptTelemetry& telemetry);
// How long a stalled-looking attempt may still wait for its first result: the
// rest of the 2.5 s after its first speech, or none when that has run out,
// there was no speech or `deferrals` already used both chances.
std::optional<int64_t> speechGraceLeftMs(const DualAttemptTelemetry& telemetry, int64_t attemptAgeMs, int deferrals);

}  // namespace dual_liveness
}  // namespace vk
