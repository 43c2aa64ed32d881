/*
 * Learns vocabulary from detected corrections, hands session teardown to the recogniser, and
 * restarts the speech engines when recent confidence is poor. The entry points lock the weak
 * recognizer_ first and do nothing once the recogniser is gone. The restart has two halves:
 * deepDisconnectIfDegraded starts the disconnect and leaves a callback, and
 * rewarmAfterDeepDisconnect later ends that state and prewarms a profile.
 */
#include <numeric>

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SessionFinalizer.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// MARK: correction learning

std::vector<std::string> SessionFinalizer::handleDetectedCorrections(const std::vector<Correction>& corrections,
                                                                     const std::optional<std::string>& bundleID) {
  std::vector<std::string> learned;
  auto r = recognizer_.lock();
  if (!r) return learned;
  std::vector<CorrectionRecord> records;
  for (const auto& correction : corrections) {
    bool added = false;
    // The set holds lowercased terms, so the correction is lowercased too; a term that differs
    // only in case counts as known.
    const bool known = r->vocabularyStore().lowercasedSet().count(unicode::lowercased(correction.corrected)) > 0;
    // The order of the tests matters: learnTerm runs only for an unknown term with auto-learn on,
    // and its result decides whether the term is reported as learned.
    if (!known && r->appProfileStore().isAutoLearnEnabled() &&
        r->vocabularyStore().learnTerm(correction.corrected, correction.bundleID)) {
      added = true;
      learned.push_back(correction.corrected);
      r->reportVocabularyLearned(correction.corrected);
    }
    // Known and refused terms are recorded as well, with added left false.
    records.push_back({correction.original, correction.corrected, added});
    log("Correction detected: '" + correction.original + "' → '" + correction.corrected +
        "' (autoAdded=" + formatBool(added) + ")");
  }
  r->sessionStore().attachCorrections(std::move(records));

  // A model refresh is queued only when at least one term was learned.
  if (!learned.empty()) {
    std::vector<std::string> profileTerms;
    if (bundleID) {
      if (auto profile = r->appProfileStore().profile(*bundleID)) profileTerms = profile->additionalTerms;
    }
    Locale locale = r->recognitionLocale();
    // After this returns; the recogniser is held until the refresh has started.
    r->services().mainQueue->async([r, bundleID, profileTerms = std::move(profileTerms), locale = std::move(locale)] {
      r->refreshCustomLanguageModel(bundleID, profileTerms, locale);
    });
  }
  return learned;
}

// MARK: session teardown

void SessionFinalizer::cleanupSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) {
  auto r = recognizer_.lock();
  if (!r) return;
  VK_ASSERT_MAIN_QUEUE(*r->services().mainQueue);
  r->tearDownSession(keepAudioEngineRunning, keepPreCapture, preCaptureFlag);
}

// MARK: deep disconnect

void SessionFinalizer::deepDisconnectIfDegraded() {
  auto r = recognizer_.lock();
  if (!r) return;
  VK_ASSERT_MAIN_QUEUE(*r->services().mainQueue);
  if (!usesSpeechAnalyzer(r->engine())) return;
  const auto& values = r->recentConfidences();
  // The minimum of five values also keeps the division below from dividing by zero.
  if (r->isDeepDisconnecting() || values.size() < 5) return;
  const double average = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  // The limit itself passes: five values summing to 2.25 average 0.45 and return here, while a sum
  // of 2.2 gives 0.44 and disconnects.
  if (average >= 0.45) return;

  log("Deep disconnect: confAvg=" + formatFixed(average, 3) + " — releasing the transcribers and the classic recogniser");
  // The callback holds a weak pointer, so a pending re-warm doesn't keep this object alive.
  std::weak_ptr<SessionFinalizer> weak = weak_from_this();
  r->beginDeepDisconnect(deepDisconnectRewarmDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->rewarmAfterDeepDisconnect();
  });
}

void SessionFinalizer::rewarmAfterDeepDisconnect() {
  auto r = recognizer_.lock();
  if (!r) return;
  // Comes before the switch because the classic case returns without prewarming and must end the
  // disconnect too.
  r->endDeepDisconnect();
  log("Deep disconnect: re-warming after 8.0s delay");
  // The engine is read now, not at the disconnect, so a change made during the delay decides what
  // is prewarmed.
  switch (r->engine()) {
    case SpeechEngine::classic: return;
    case SpeechEngine::dictation: r->prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::dictationTranscriber); return;
    case SpeechEngine::dual:
      r->prewarmSpeechAnalyzer(r->dualPrimaryMode() == DualPrimaryEngineMode::speechTranscriber
                                   ? SpeechAnalyzerPrewarmProfile::speechTranscriber
                                   : SpeechAnalyzerPrewarmProfile::dictationTranscriber);
      return;
    case SpeechEngine::speechTranscriber:
    case SpeechEngine::parakeetTDT: r->prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::speechTranscriber); return;
  }
}

}  // namespace vk
