#include <numeric>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SessionFinalizer.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {

void endClassicRequest(std::shared_ptr<ClassicRecognitionRequest>& request,
                       std::shared_ptr<ClassicRecognitionTask>& task) {
  if (request) request->endAudio();
  if (task) task->cancel();
  request.reset();
  task.reset();
}

void cancelTask(std::optional<CancelToken>& task) {
  if (task) task->cancel();
  task.reset();
}
}  // namespace

// MARK: correction learning

std::vector<std::string> SessionFinalizer::handleDetectedCorrections(const std::vector<Correction>& corrections,
                                                                     const std::optional<std::string>& bundleID) {
  std::vector<std::string> learned;
  auto r = recognizer_.lock();
  if (!r) return learned;
  std::vector<CorrectionRecord> records;
  for (const auto& correction : corrections) {
    bool added = false;
    const bool known = r->vocabularyStore->lowercasedSet().count(unicode::lowercased(correction.corrected)) > 0;
    if (!known && r->appProfileStore->isAutoLearnEnabled() &&
        r->vocabularyStore->learnTerm(correction.corrected, correction.bundleID)) {
      added = true;
      learned.push_back(correction.corrected);
      if (r->onVocabularyLearned) r->onVocabularyLearned(correction.corrected);
    }
    records.push_back({correction.original, correction.corrected, added});
    log("Correction detected: '" + correction.original + "' → '" + correction.corrected +
        "' (autoAdded=" + formatBool(added) + ")");
  }
  r->sessionStore->attachCorrections(std::move(records));

  if (!learned.empty()) {
    std::vector<std::string> profileTerms;
    if (bundleID) {
      if (auto profile = r->appProfileStore->profile(*bundleID)) profileTerms = profile->additionalTerms;
    }
    Locale locale = r->recognitionLocale(r->engine);
    // After this returns; the recogniser is held until the refresh has started.
    r->services.mainQueue->async([r, bundleID, profileTerms = std::move(profileTerms), locale = std::move(locale)] {
      r->refreshCustomLanguageModel(bundleID, profileTerms, locale);
    });
  }
  return learned;
}

// MARK: session teardown

// Back to the idle state, field by field; safe on an already idle recogniser.
void SessionFinalizer::cleanupSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) {
  auto self = recognizer_.lock();
  if (!self) return;
  SpeechRecognizer& r = *self;
  r.pendingStopCommandPhrase.reset();
  r.pendingStopCommandHits = 0;
  r.removeDefaultDeviceListeners();

  if (r.audioEngine) {
    if (!keepAudioEngineRunning && r.audioEngine->isRunning()) r.audioEngine->stop();
    if (r.inputTapGuard.isInstalled) r.audioEngine->removeTap(0);
  }
  r.inputTapGuard.isInstalled = false;
  if (!keepPreCapture) r.stopPreCapture(!preCaptureFlag);

  endClassicRequest(r.recognitionRequest, r.recognitionTask);
  endClassicRequest(r.dualClassicRequest, r.dualClassicTask);

  r.dualClassicText.clear();
  r.dualClassicBestText.clear();
  r.dualClassicStitchedText.clear();
  r.dualClassicLastAppended.clear();
  r.dualClassicLastNonEmptyText.clear();
  r.dualClassicImmediateFinalizeText.reset();
  r.dualClassicLastResultTime.reset();
  r.dualPrimaryAlternativeTexts.clear();
  r.classicResetHints.clear();
  r.dualClassicCapsHint.clear();
  r.cachedCapsTrigger.reset();
  r.cachedCapsOff.reset();
  r.lastFinalConfidenceSummary.reset();
  r.cachedCapsNewlineBefore = false;

  auto sidecarInput = r.withTapState([](SpeechRecognizer::TapState& s) {
    auto taken = std::move(s.previewSidecarInputContinuation);
    s.previewSidecarInputContinuation.reset();
    return taken;
  });
  if (r.inputContinuation) r.inputContinuation->finish();
  if (sidecarInput) sidecarInput->finish();
  cancelTask(r.analyzerTask);
  cancelTask(r.previewSidecarTask);
  r.analyzer.reset();
  r.transcriber.reset();
  r.inputContinuation.reset();
  r.previewSidecarAnalyzer.reset();
  r.previewSidecarTranscriber.reset();

  endClassicRequest(r.classicLivePreviewRequest, r.classicLivePreviewTask);
  r.previewSidecarActive = false;
  r.sessionUsedPreviewSidecar = false;

  r.draftController->dropPendingLiveUpdates();
  r.draftController->lastLiveUpdate.reset();

  r.autoStopTimer.cancel();
  r.startupProbeTimer.cancel();
  r.dualStartupHealthTimer.cancel();
  r.dualClassicFastFinalizeTimer.cancel();
  r.dualClassicOnlySession = false;
  r.rearmPassivePreCapture();
}

// MARK: deep disconnect

void SessionFinalizer::deepDisconnectIfDegraded() {
  auto r = recognizer_.lock();
  if (!r || !usesSpeechAnalyzer(r->engine)) return;
  if (r->deepDisconnecting || r->recentConfidences.size() < 5) return;
  const auto& values = r->recentConfidences;
  const double average = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  if (average >= 0.45) return;

  log("Deep disconnect: confAvg=" + formatFixed(average, 3) + " — releasing all speech framework references");
  r->invalidateAnalyzerPrewarm("deep disconnect", true);
  r->audioEngine.reset();
  r->deepDisconnecting = true;
  std::weak_ptr<SessionFinalizer> weak = weak_from_this();
  r->deepDisconnectTimer = r->services.mainQueue->asyncAfter(deepDisconnectRewarmDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->rewarmAfterDeepDisconnect();
  });
}

void SessionFinalizer::rewarmAfterDeepDisconnect() {
  auto r = recognizer_.lock();
  if (!r) return;
  r->deepDisconnecting = false;
  log("Deep disconnect: re-warming after 8.0s delay");
  switch (r->engine) {
    case SpeechEngine::classic: return;
    case SpeechEngine::dictation: r->prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::dictationTranscriber); return;
    case SpeechEngine::dual:
      r->prewarmSpeechAnalyzer(r->dualPrimaryMode == DualPrimaryEngineMode::speechTranscriber
                                   ? SpeechAnalyzerPrewarmProfile::speechTranscriber
                                   : SpeechAnalyzerPrewarmProfile::dictationTranscriber);
      return;
    case SpeechEngine::speechTranscriber:
    case SpeechEngine::parakeetTDT: r->prewarmSpeechAnalyzer(SpeechAnalyzerPrewarmProfile::speechTranscriber); return;
  }
}

}  // namespace vk
