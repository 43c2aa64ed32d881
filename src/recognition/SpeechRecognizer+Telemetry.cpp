#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

namespace {
DualPath* dualOf(const std::shared_ptr<RecognitionSession>& session) { return session ? session->dual() : nullptr; }
}  // namespace

void SpeechRecognizer::beginDualAttempt(int attempt) {
  if (DualPath* dual = dualOf(session_)) dual->beginAttempt(attempt);
}

void SpeechRecognizer::resetDualAttemptTelemetry() {
  if (DualPath* dual = dualOf(session_)) dual->resetAttemptTelemetry();
}

void SpeechRecognizer::recordDualPrimaryResult() {
  if (DualPath* dual = dualOf(session_)) dual->recordPrimaryResult();
}

void SpeechRecognizer::recordDualClassicResult() {
  if (DualPath* dual = dualOf(session_)) dual->recordClassicResult();
}

DualAttemptTelemetry SpeechRecognizer::dualAttemptTelemetry() const {
  const DualPath* dual = session_ ? session_->dual() : nullptr;
  return dual ? dual->attemptTelemetry() : DualAttemptTelemetry();
}

}  // namespace vk
