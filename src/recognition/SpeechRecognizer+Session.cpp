#include <algorithm>
#include <numeric>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

// MARK: start

bool SpeechRecognizer::startListening() {
  log(std::string("startListening called, engine=") + displayName(engine) +
      ", isListening=" + formatBool(isListening.value()));
  if (isListening.value()) return false;

  hotkeyPreCaptureGraceWork.cancel();
  if (textInserter) textInserter->captureTarget();
  correctionDetector->stopMonitoring();
  const std::optional<std::string> bundleID = targetBundleIdentifier();
  std::vector<std::string> profileTerms;
  if (bundleID) {
    if (auto profile = appProfileStore->profile(*bundleID)) profileTerms = profile->additionalTerms;
  }

  safetyTimer.cancel();
  dualClassicFastFinalizeTimer.cancel();
  didFinalize = false;
  dualClassicOnlySession = false;
  allowLiveUpdates = false;
  draftController->activeDraftDeliveryMode = DraftDeliveryMode::finalInsertOnly;
  finalPrefix.clear();
  const auto& bridge = draftController->bridge;
  if (bridge) {
    if (auto leftover = bridge->activeSessionIdentifier())
      bridge->cancelActiveSession("cancelAnyActiveSession session=" + *leftover);
  }
  draftController->dropPendingLiveUpdates();
  draftController->lastLiveUpdate.reset();
  autoStopTimer.cancel();
  startupProbeTimer.cancel();
  dualStartupHealthTimer.cancel();
  resetSessionFields();
  removeDefaultDeviceListeners();
  prepareAudioEngineForStart();

  setPreviewText(std::string());
  committedTranscriptText.clear();
  liveOutputStatusText = std::nullopt;
  refreshMenuBarText();
  dualClassicText.clear();
  dualClassicBestText.clear();
  dualClassicStitchedText.clear();
  dualClassicLastAppended.clear();
  dualClassicLastNonEmptyText.clear();
  dualClassicCapsHint.clear();
  dualClassicImmediateFinalizeText.reset();
  dualClassicLastResultTime.reset();
  dualPrimaryAlternativeTexts.clear();
  cachedCapsTrigger.reset();
  cachedCapsOff.reset();
  cachedCapsNewlineBefore = false;
  classicResetHints.clear();
  classicSessionHintCandidates.clear();
  classicSessionHintCounts.clear();
  lastFinalConfidenceSummary.reset();

  const uint64_t session = ++sessionID;

  DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly;
  const bool liveOutput = isLiveOutputEnabled();
  if (liveOutput) {
    if (bridge && textInserter) mode = bridge->beginSession(session, *textInserter);
    draftController->activeDraftDeliveryMode = mode;
    if (mode == DraftDeliveryMode::nativeMarkedText && bridge) bridge->beginLiveDictation(session);
  } else {
    draftController->activeDraftDeliveryMode = DraftDeliveryMode::finalInsertOnly;
    log("SpeechRecognizer: live output disabled; using final insert only");
  }
  log("SpeechRecognizer: session=" + std::to_string(session) + " draftMode=" + rawName(mode));
  allowLiveUpdates = liveOutput && mode != DraftDeliveryMode::finalInsertOnly;

  const uint64_t start = services.clock->uptimeNanoseconds();
  startUptimeNanoseconds = start;
  withTapState([start](TapState& state) { state.standaloneSATelemetry = SpeechAnalyzerSessionTelemetry(start); });
  stopUptimeNanoseconds.reset();
  finalizeUptimeNanoseconds.reset();
  logLatency("start session=" + std::to_string(session), std::nullopt);

  if (deepDisconnecting) {
    deepDisconnectTimer.cancel();
    deepDisconnecting = false;
    log("Session started during deep disconnect; cold start path will create fresh connections");
  }
  runSessionUpkeep();

  setListening(true);
  warmUpLanguageModelThenStart(session, bundleID, profileTerms);
  log("listening started");
  return true;
}

// Everything a session leaves behind that the next one must not see.
void SpeechRecognizer::resetSessionFields() {
  startupRecoveryAttemptedSession.reset();
  startupFallbackAttemptedSession.reset();
  dualDisableCLMOnRetrySession.reset();
  dualStartupAttemptSession.reset();
  startupRecoveryAttempts = 0;
  dualStartupAttempt = 0;
  activeDualAttempt = 0;
  dualLastRecoveryReason.reset();
  dualFormatStaleAccepted = false;
  dualStartupRecoveryInFlight = false;
  dualStartupRecoveryDeferralDeadlineUptime.reset();
  withTapState([](TapState& state) {
    state.dualAttemptTelemetry = DualAttemptTelemetry();
    state.standaloneSATelemetry = SpeechAnalyzerSessionTelemetry();
    state.dualTapBufferCount = 0;
    state.dualSpeechFrameCount = 0;
    state.dualPrimaryYieldCount = 0;
    state.dualClassicAppendCount = 0;
    state.dualAttemptTapBufferCount = 0;
    state.dualAttemptSpeechFrameCount = 0;
    state.lastTapBufferTime.reset();
    state.lastSpeechAudioTime.reset();
  });
  dualPrimaryResultCount = 0;
  dualClassicResultCount = 0;
  dualAttemptPrimaryResultCount = 0;
  dualAttemptClassicResultCount = 0;
  dualHealthProbeDeferralsThisAttempt = 0;
  didLogDualFirstPrimaryResult = didLogDualFirstClassicResult = didLogDualLatePrimaryResult =
      didLogDualLateClassicResult = didLogDualStalePrimaryAttemptDrop = didLogDualStaleClassicAttemptDrop = false;
  lastPreviewTextChangeTime.reset();
  autoStopStallDeferrals = 0;
  clmWarmupDeferredSession.reset();
  stopRequested = false;
  earlyFinalizeTriggered = false;
  didSignalCaptureActive = false;
  pendingStopCommandPhrase.reset();
  pendingStopCommandHits = 0;
}

// A hotkey hold may already have the microphone running for the pre-capture
// ring; reusing that engine keeps the first words.
void SpeechRecognizer::prepareAudioEngineForStart() {
  const bool preCapture = usesPreCapture(engine);
  const std::string name = displayName(engine);
  auto& pc = *preCaptureController;
  const bool primed = preCapture && pc.hotkeyPreCapturePrimed;
  bool carriedRunning = false;
  if (primed) {
    carriedRunning = pc.preCaptureEngine && pc.preCaptureEngine->isRunning() && pc.preCaptureEngine == audioEngine;
    log("PreCapture: carrying startup capture through session cleanup (engine=" + name + ")");
  }
  if (finalization) finalization->cleanupSession(carriedRunning, primed, primed);

  if (!preCapture) {
    audioEngine.reset();
  } else if (primed && carriedRunning) {
    log("AudioEngine: warm start will reuse the running pre-capture engine (engine=" + name + ")");
    log("AudioEngine: keeping running hotkey pre-capture engine (skip reset, engine=" + name + ")");
  } else if (!pc.hotkeyEnginePrePrepared) {
    log("AudioEngine: resetting audio engine for fresh hotkey capture (engine=" + name + ")");
    resetAudioEngine();
  } else {
    log("AudioEngine: keeping pre-prepared audio engine (skip reset, engine=" + name + ")");
  }
}

// The analyzer's pre-warm and the Local AI child are renewed now and then,
// and early when they seem to have degraded. Counters rise before the test.
void SpeechRecognizer::runSessionUpkeep() {
  if (usesSpeechAnalyzer(engine) && analyzerReady) {
    ++sessionsSincePrewarm;
    std::optional<std::string> reason;
    if (sessionsSincePrewarm >= 25) {
      reason = "periodic (" + std::to_string(sessionsSincePrewarm) + " sessions)";
    } else if (recentConfidences.size() >= 5) {
      double mean = std::accumulate(recentConfidences.begin(), recentConfidences.end(), 0.0) /
                    static_cast<double>(recentConfidences.size());
      if (mean < 0.35) reason = "confidence degraded (avg=" + formatFixed(mean, 2) + ")";
    }
    if (reason) {
      invalidateAnalyzerPrewarm("re-prewarm triggered: " + *reason, true);
      if (auto profile = prewarmProfile(engine)) prewarmSpeechAnalyzer(*profile);
    }
  }
  if (engine == SpeechEngine::parakeetTDT) {
    ++parakeetSessionsSinceRecycle;
    std::optional<std::string> reason;
    if (parakeetSessionsSinceRecycle >= 50) {
      reason = "periodic (" + std::to_string(parakeetSessionsSinceRecycle) + " sessions)";
    } else if (recentParakeetEmptyFinals.size() >= 5) {
      auto empties = std::count(recentParakeetEmptyFinals.begin(), recentParakeetEmptyFinals.end(), true);
      if (empties >= 4)
        reason = "empty output (" + std::to_string(empties) + "/" + std::to_string(recentParakeetEmptyFinals.size()) + ")";
    }
    if (reason) recycleParakeetProcess(*reason);
  }
}

void SpeechRecognizer::recycleParakeetProcess(const std::string& reason) {
  log("ParakeetEngine: recycling process (" + reason + ")");
  parakeetEngine.reset();
  parakeetWarmupInProgress = false;
  parakeetBackendUnavailable = false;
  recentParakeetEmptyFinals.clear();
  parakeetSessionsSinceRecycle = 0;
  updateMenuEngineReadiness();
  startLocalAIWarmup();
}

// MARK: the custom language model's warm-up gate

bool SpeechRecognizer::needsLanguageModelWarmup(const std::optional<std::string>& bundleID,
                                                const std::vector<std::string>& profileTerms) const {
  if (engine != SpeechEngine::classic && engine != SpeechEngine::dual && engine != SpeechEngine::parakeetTDT)
    return false;
  return bundleID || !vocabularyStore->vocabularyTerms().empty() || !profileTerms.empty();
}

// The preparation runs on regardless; the session waits for it at most 0.5 s
// and then starts without the model.
void SpeechRecognizer::warmUpLanguageModelThenStart(uint64_t session, const std::optional<std::string>& bundleID,
                                                    const std::vector<std::string>& profileTerms) {
  clmWarmupDeferredSession.reset();
  if (!needsLanguageModelWarmup(bundleID, profileTerms)) {
    startEngineSession(session);
    return;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services.mainQueue;
  // Either the preparation or the budget decides, whichever comes first.
  auto decided = std::make_shared<bool>(false);
  auto decide = [weak, session, decided](bool inTime) {
    if (*decided) return;
    *decided = true;
    if (auto self = weak.lock()) self->applyWarmupOutcome(session, inTime);
  };
  clmWarmupBudgetTimer_ = mainQueue->asyncAfter(0.5, [decide] { decide(false); });
  const std::string locale = recognitionLocale(engine).identifier();
  languageModelManager->prepare(vocabularyStore->vocabularyTerms(), bundleID, profileTerms, locale,
                                [mainQueue, decide] { mainQueue->async([decide] { decide(true); }); });
}

void SpeechRecognizer::applyWarmupOutcome(uint64_t session, bool inTime) {
  if (!inTime) log("CLM warmup budget exceeded; starting session without blocking");
  if (session != sessionID || !isListening.value()) return;
  if (inTime)
    clmWarmupDeferredSession.reset();
  else
    clmWarmupDeferredSession = session;
  startEngineSession(session);
}

void SpeechRecognizer::startEngineSession(uint64_t session) {
  dualClassicOnlySession = false;
  switch (engine) {
    case SpeechEngine::parakeetTDT: startWithParakeet(session); return;
    case SpeechEngine::dual:
      if (!analyzerReady) {
        log("Dual startup: analyzer not ready, falling back to classic-only session");
        if (auto profile = prewarmProfile(engine)) prewarmSpeechAnalyzer(*profile);
        startClassicSession(session, true);
      } else {
        startDualSession(session);
      }
      return;
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber:
      if (analyzerReady)
        startSpeechAnalyzerSession(session);
      else
        startSpeechAnalyzerColdStart(session);
      return;
    case SpeechEngine::classic: startClassicSession(session, false); return;
  }
}

// MARK: audio engine and capture

void SpeechRecognizer::resetAudioEngine() {
  stopPreCapture(true);
  if (audioEngine) {
    audioEngine->stop();
    if (inputTapGuard.isInstalled) audioEngine->removeTap(0);
    audioEngine->reset();
    // Released a moment later, not while the hardware may still be settling.
    services.mainQueue->postAfter(1.0, [old = audioEngine] { (void)old; });
  }
  inputTapGuard.isInstalled = false;
  audioEngine.reset();
  preCaptureController->hotkeyEnginePrePrepared = false;
}

// The first check and the flag are one atomic step, so two buffers racing in
// cannot both announce the capture.
void SpeechRecognizer::signalCaptureBecameActive(uint64_t session, const std::string& label) {
  if (session != sessionID.load() || !isListeningFromAnyThread()) return;
  bool expected = false;
  if (!didSignalCaptureActive.compare_exchange_strong(expected, true)) return;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services.mainQueue->async([weak, session, label] {
    auto self = weak.lock();
    if (!self) return;
    log("Audio capture active (" + label + ")");
    if (session != self->sessionID || !self->isListening.value()) return;
    // A hands-free session that never hears a word must still end by itself.
    if (self->autoStopEnabled) self->scheduleAutoStop(session);
    if (self->onCaptureBecameActive) self->onCaptureBecameActive();
  });
}

void SpeechRecognizer::logFromTapThread(const std::string& line, bool verbose) {
  services.mainQueue->async([line, verbose] {
    if (verbose)
      verboseLog(line);
    else
      log(line);
  });
}

// MARK: stop

void SpeechRecognizer::stopListening() {
  if (!isListening.value()) return;
  const uint64_t session = sessionID;
  stopRequested = true;
  const uint64_t now = services.clock->uptimeNanoseconds();
  if (engine == SpeechEngine::dual) {
    auto telemetry = dualAttemptTelemetry();
    log("DUAL_STOP_BEGIN session=" + std::to_string(session) + " attempt=" + std::to_string(activeDualAttempt.load()) +
        " attemptAgeMs=" + std::to_string(millisecondsSince(now, telemetry.attemptStartUptime)) + " retryCount=" +
        std::to_string(startupRecoveryAttempts) + " recoveryInFlight=" + formatBool(dualStartupRecoveryInFlight));
  }
  resolveDualStartupRecovery("stop_requested");
  removeDefaultDeviceListeners();

  setListening(false);
  liveOutputStatusText = std::nullopt;
  refreshMenuBarText();
  audioLevel = 0.0f;

  auto& drafts = *draftController;
  const auto& bridge = drafts.bridge;
  if (previewSidecarActive && isLiveOutputEnabled() && drafts.pendingLiveText && !drafts.pendingLiveText->empty()) {
    if (bridge) bridge->updateMarkedText(*drafts.pendingLiveText, session, false);
    drafts.pendingLiveText.reset();
  }
  if (drafts.activeDraftDeliveryMode == DraftDeliveryMode::nativeMarkedText && bridge) {
    const bool hasPreview = !unicode::isBlank(previewText());
    bridge->beginAwaitingFinalPolish(session, hasPreview ? previewText() : committedTranscriptText);
  }
  if (drafts.activeDraftDeliveryMode == DraftDeliveryMode::eventTypedDraft || !previewSidecarActive)
    allowLiveUpdates = false;
  drafts.dropPendingLiveUpdates();

  stopUptimeNanoseconds = services.clock->uptimeNanoseconds();
  logLatency("stop requested session=" + std::to_string(session), startUptimeNanoseconds);
  log(std::string("stopListening, engine=") + displayName(engine) + ", text: '" +
      (previewSidecarActive ? committedTranscriptText : transcribedText.value()) + "'");

  stopPreCapture(true);
  if (audioEngine) {
    audioEngine->stop();
    if (inputTapGuard.isInstalled) audioEngine->removeTap(0);
  }
  inputTapGuard.isInstalled = false;
  autoStopTimer.cancel();
  startupProbeTimer.cancel();
  dualStartupHealthTimer.cancel();
  if (previewSidecarActive) stopPreviewSidecar();
  stopEngineOfSession(session);
}

void SpeechRecognizer::stopEngineOfSession(uint64_t session) {
  switch (engine) {
    case SpeechEngine::parakeetTDT:
      if (dualClassicRequest) dualClassicRequest->endAudio();
      if (!earlyFinalizeTriggered && parakeetEngine) parakeetEngine->finalize();
      earlyFinalizeTriggered = false;
      if (!didFinalize) armSafetyTimer(session, "whisper", 0);
      return;
    case SpeechEngine::dual:
      if (dualClassicOnlySession)
        stopClassicEngine(session);
      else
        stopDualEngine(session);
      return;
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber: stopSpeechAnalyzerEngine(session); return;
    case SpeechEngine::classic: stopClassicEngine(session); return;
  }
}

void SpeechRecognizer::stopInternally() {
  stopListening();
  if (onInternalStop) onInternalStop();
}

// For failures found while the session is still being started: the stop must
// not run inside the caller's start.
void SpeechRecognizer::stopFromInsideLater(uint64_t session) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services.mainQueue->async([weak, session] {
    auto self = weak.lock();
    if (!self || session != self->sessionID || !self->isListening.value()) return;
    self->stopInternally();
  });
}

void SpeechRecognizer::finalizePaste(uint64_t session) {
  if (finalization) finalization->finalizePaste(session);
}

}  // namespace vk
