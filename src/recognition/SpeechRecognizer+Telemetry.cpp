#include "recognition/SpeechRecognizer.h"

namespace vk {

void SpeechRecognizer::beginDualAttempt(int attempt) {
  if (!session_) return;
  session_->activeDualAttempt = attempt;
  startAttemptRecords(DualAttemptTelemetry(services_.clock->uptimeNanoseconds()));
}

// The recovery empties the record entirely, its start included.
void SpeechRecognizer::resetDualAttemptTelemetry() {
  if (!session_) return;
  session_->activeDualAttempt = 0;
  startAttemptRecords(DualAttemptTelemetry());
  session_->dualFormatStaleAccepted = false;
}

void SpeechRecognizer::startAttemptRecords(DualAttemptTelemetry telemetry) {
  session_->tap()->with([&telemetry, attempt = session_->activeDualAttempt.load()](SessionTapSink::State& state) {
    state.dualAttemptTelemetry = telemetry;
    state.activeDualAttempt = attempt;
    state.dualAttemptTapBufferCount = 0;
    state.dualAttemptSpeechFrameCount = 0;
  });
  session_->dualAttemptPrimaryResultCount = 0;
  session_->dualAttemptClassicResultCount = 0;
  session_->didLogDualStalePrimaryAttemptDrop = false;
  session_->didLogDualStaleClassicAttemptDrop = false;
}

void SpeechRecognizer::recordDualPrimaryResult() {
  if (!session_ || session_->dualClassicOnlySession) return;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  session_->tap()->with([now](SessionTapSink::State& state) { state.dualAttemptTelemetry.recordPrimaryResult(now); });
}

void SpeechRecognizer::recordDualClassicResult() {
  if (!session_ || session_->dualClassicOnlySession) return;
  const uint64_t now = services_.clock->uptimeNanoseconds();
  session_->tap()->with([now](SessionTapSink::State& state) { state.dualAttemptTelemetry.recordClassicResult(now); });
}

DualAttemptTelemetry SpeechRecognizer::dualAttemptTelemetry() const {
  if (!session_) return {};
  return session_->tap()->with([](const SessionTapSink::State& state) { return state.dualAttemptTelemetry; });
}

SpeechAnalyzerSessionTelemetry SpeechRecognizer::standaloneSATelemetry() const {
  if (!session_) return {};
  return session_->tap()->with([](const SessionTapSink::State& state) { return state.standaloneSATelemetry; });
}

}  // namespace vk
