#include "core/Log.h"
#include "finalization/ControlPhrases.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// The session's tracker decides; a stop phrase in two partial texts in a row
// ends the session from the inside.
void SpeechRecognizer::checkStopCommand(const std::string& partialText) {
  if (!session_) return;
  const std::optional<std::string> phrase = stopCommandPhraseHit(partialText);
  if (session_->stopPhrase().record(phrase)) {
    log("Stop command detected in partial text: '" + partialText + "'");
    stopInternally();
    return;
  }
  if (phrase) verboseLog("Stop command candidate armed in partial text: phrase='" + *phrase + "'");
}

}  // namespace vk
