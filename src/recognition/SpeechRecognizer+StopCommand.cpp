#include "core/Log.h"
#include "finalization/ControlPhrases.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// A stop phrase must end two partial texts in a row: a recogniser that shows
// it once and then revises it does not stop the session.
void SpeechRecognizer::checkStopCommand(const std::string& partialText) {
  if (!session_) return;
  const std::optional<std::string> phrase = stopCommandPhraseHit(partialText);
  if (!phrase) {
    session_->pendingStopCommandPhrase.reset();
    session_->pendingStopCommandHits = 0;
    return;
  }
  if (session_->pendingStopCommandPhrase == *phrase) {
    if (++session_->pendingStopCommandHits >= 2) {
      session_->pendingStopCommandPhrase.reset();
      session_->pendingStopCommandHits = 0;
      log("Stop command detected in partial text: '" + partialText + "'");
      stopInternally();
      return;
    }
  } else {
    session_->pendingStopCommandPhrase = *phrase;
    session_->pendingStopCommandHits = 1;
  }
  verboseLog("Stop command candidate armed in partial text: phrase='" + *phrase + "'");
}

}  // namespace vk
