/*
 * Reads the current session's Dual attempt records, or empty ones without a Dual path.
 */
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

DualAttemptTelemetry SpeechRecognizer::dualAttemptTelemetry() const {
  const DualPath* dual = session_ ? session_->dual() : nullptr;
  return dual ? dual->attemptTelemetry() : DualAttemptTelemetry();
}

}  // namespace vk
