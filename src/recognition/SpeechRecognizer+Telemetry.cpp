#include "recognition/SpeechRecognizer.h"

namespace vk {

void SpeechRecognizer::beginDualAttempt(int attempt) {
  activeDualAttempt = attempt;
  startAttemptRecords(DualAttemptTelemetry(services.clock->uptimeNanoseconds()));
}

// The recovery empties the record entirely, its start included.
void SpeechRecognizer::resetDualAttemptTelemetry() {
  activeDualAttempt = 0;
  startAttemptRecords(DualAttemptTelemetry());
  dualFormatStaleAccepted = false;
}

void SpeechRecognizer::startAttemptRecords(DualAttemptTelemetry telemetry) {
  withTapState([&telemetry](TapState& state) {
    state.dualAttemptTelemetry = telemetry;
    state.dualAttemptTapBufferCount = 0;
    state.dualAttemptSpeechFrameCount = 0;
  });
  dualAttemptPrimaryResultCount = 0;
  dualAttemptClassicResultCount = 0;
  didLogDualStalePrimaryAttemptDrop = false;
  didLogDualStaleClassicAttemptDrop = false;
}

void SpeechRecognizer::recordDualPrimaryResult() {
  if (dualClassicOnlySession) return;
  const uint64_t now = services.clock->uptimeNanoseconds();
  withTapState([now](TapState& state) { state.dualAttemptTelemetry.recordPrimaryResult(now); });
}

void SpeechRecognizer::recordDualClassicResult() {
  if (dualClassicOnlySession) return;
  const uint64_t now = services.clock->uptimeNanoseconds();
  withTapState([now](TapState& state) { state.dualAttemptTelemetry.recordClassicResult(now); });
}

DualAttemptTelemetry SpeechRecognizer::dualAttemptTelemetry() const {
  return withTapState([](const TapState& state) { return state.dualAttemptTelemetry; });
}

SpeechAnalyzerSessionTelemetry SpeechRecognizer::standaloneSATelemetry() const {
  return withTapState([](const TapState& state) { return state.standaloneSATelemetry; });
}

}  // namespace vk
