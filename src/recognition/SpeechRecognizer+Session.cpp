#include <algorithm>
#include <numeric>
#include <utility>

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/NumberFormat.h"
#include "platform/Unicode.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

// MARK: start

bool SpeechRecognizer::startListening() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  log(std::string("startListening called, engine=") + displayName(engine_) +
      ", isListening=" + formatBool(isListening_.value()));
  if (isListening_.value()) return false;
  // Nothing could be heard: no session, and the menu shows why.
  updateMenuEngineReadiness();
  if (const AudioInputState input = audioInputState(); input != AudioInputState::available) {
    log(std::string("startListening refused: ") +
        (input == AudioInputState::noSoundServer ? "no sound server" : "no microphone"));
    return false;
  }

  hotkeyPreCaptureGraceWork_.cancel();
  if (textInserter_) textInserter_->captureTarget();
  correctionDetector_->stopMonitoring();
  const std::optional<std::string> bundleID = targetBundleIdentifier();
  std::vector<std::string> profileTerms;
  if (bundleID) {
    if (auto profile = appProfileStore_->profile(*bundleID)) profileTerms = profile->additionalTerms;
  }
  if (bridge_) {
    if (auto leftover = bridge_->activeSessionIdentifier())
      bridge_->cancelActiveSession("cancelAnyActiveSession session=" + *leftover);
  }
  removeDefaultDeviceListeners();
  setAsideFinishingSession();
  prepareAudioEngineForStart();

  // The old session (its timers, texts and caches with it) goes; the new one
  // starts with nothing of it.
  const uint64_t session = ++lastSessionID_;
  deviceDiagnostics_->newestSession = session;
  session_ = makeSession(session);
  RecognitionSession& s = *session_;
  if (textInserter_) s.setTargetPID(textInserter_->targetPID());

  setPreviewText(std::string());
  liveOutputStatusText_ = std::nullopt;
  refreshMenuBarText();

  DraftDeliveryMode mode = DraftDeliveryMode::finalInsertOnly;
  const bool liveOutput = isLiveOutputEnabled();
  if (liveOutput) {
    if (bridge_ && textInserter_) mode = bridge_->beginSession(session, textInserter_);
    if (mode == DraftDeliveryMode::nativeMarkedText && bridge_) bridge_->beginLiveDictation(session);
  } else {
    log("SpeechRecognizer: live output disabled; using final insert only");
  }
  s.drafts().setMode(mode);
  log("SpeechRecognizer: session=" + std::to_string(session) + " draftMode=" + rawName(mode));
  s.setLiveUpdatesAllowed(liveOutput && mode != DraftDeliveryMode::finalInsertOnly);

  const uint64_t start = services_.clock->uptimeNanoseconds();
  s.markStarted(start);
  logLatency("start session=" + std::to_string(session), std::nullopt);

  if (deepDisconnecting_) {
    deepDisconnectTimer_.cancel();
    deepDisconnecting_ = false;
    log("Session started during deep disconnect; cold start path will create fresh connections");
  }
  runSessionUpkeep();

  isListening_ = true;
  warmUpLanguageModelThenStart(session, bundleID, profileTerms);
  log("listening started");
  return true;
}

// The user stopped the previous session, but it may still wait for its
// finals or be on its way into the field: it finishes on its own object
// beside the new one, and goes when its finalisation ends.
void SpeechRecognizer::setAsideFinishingSession() {
  if (!session_ || session_->finalizationEnded()) return;
  log("startListening: session " + std::to_string(session_->id()) +
      " is still finishing; it goes on beside the new session");
  session_->setAside(previewText_.value());
  setAside_.push_back(std::move(session_));
}

// A hotkey hold may already have the microphone running for the pre-capture
// ring; reusing that engine keeps the first words.
void SpeechRecognizer::prepareAudioEngineForStart() {
  const bool preCapture = usesPreCapture(engine_);
  const std::string name = displayName(engine_);
  auto& pc = *preCaptureController_;
  const bool primed = preCapture && pc.hotkeyPreCapturePrimed;
  bool carriedRunning = false;
  if (primed) {
    carriedRunning = pc.preCaptureEngine && pc.preCaptureEngine->isRunning() && pc.preCaptureEngine == audioEngine_;
    log("PreCapture: carrying startup capture through session cleanup (engine=" + name + ")");
  }
  if (finalization_) finalization_->cleanupSession(carriedRunning, primed, primed);

  if (!preCapture) {
    inputTap_.remove();
    audioEngine_.reset();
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
  if (usesSpeechAnalyzer(engine_) && analyzerReady_) {
    ++sessionsSincePrewarm_;
    std::optional<std::string> reason;
    if (sessionsSincePrewarm_ >= 25) {
      reason = "periodic (" + std::to_string(sessionsSincePrewarm_) + " sessions)";
    } else if (recentConfidences_.size() >= 5) {
      double mean = std::accumulate(recentConfidences_.begin(), recentConfidences_.end(), 0.0) /
                    static_cast<double>(recentConfidences_.size());
      if (mean < 0.35) reason = "confidence degraded (avg=" + formatFixed(mean, 2) + ")";
    }
    if (reason) {
      invalidateAnalyzerPrewarm("re-prewarm triggered: " + *reason, true);
      if (auto profile = prewarmProfile(engine_)) prewarmSpeechAnalyzer(*profile);
    }
  }
  if (engine_ == SpeechEngine::parakeetTDT) {
    ++parakeetSessionsSinceRecycle_;
    std::optional<std::string> reason;
    if (parakeetSessionsSinceRecycle_ >= 50) {
      reason = "periodic (" + std::to_string(parakeetSessionsSinceRecycle_) + " sessions)";
    } else if (recentParakeetEmptyFinals_.size() >= 5) {
      auto empties = std::count(recentParakeetEmptyFinals_.begin(), recentParakeetEmptyFinals_.end(), true);
      if (empties >= 4)
        reason = "empty output (" + std::to_string(empties) + "/" + std::to_string(recentParakeetEmptyFinals_.size()) + ")";
    }
    if (reason) recycleParakeetProcess(*reason);
  }
}

void SpeechRecognizer::recycleParakeetProcess(const std::string& reason) {
  log("ParakeetEngine: recycling process (" + reason + ")");
  parakeetEngine_.reset();
  parakeetWarmupInProgress_ = false;
  parakeetBackendUnavailable_ = false;
  recentParakeetEmptyFinals_.clear();
  parakeetSessionsSinceRecycle_ = 0;
  updateMenuEngineReadiness();
  startLocalAIWarmup();
}

// MARK: the custom language model's warm-up gate

bool SpeechRecognizer::needsLanguageModelWarmup(const std::optional<std::string>& bundleID,
                                                const std::vector<std::string>& profileTerms) const {
  if (engine_ != SpeechEngine::classic && engine_ != SpeechEngine::dual && engine_ != SpeechEngine::parakeetTDT)
    return false;
  return bundleID || !vocabularyStore_->vocabularyTerms().empty() || !profileTerms.empty();
}

// The preparation runs on regardless; the session waits for it at most 0.5 s
// and then starts without the model.
void SpeechRecognizer::warmUpLanguageModelThenStart(uint64_t session, const std::optional<std::string>& bundleID,
                                                    const std::vector<std::string>& profileTerms) {
  if (!needsLanguageModelWarmup(bundleID, profileTerms)) {
    startEngineSession(session);
    return;
  }
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  // Either the preparation or the budget decides, whichever comes first.
  auto decided = std::make_shared<bool>(false);
  auto decide = [weak, session, decided](bool inTime) {
    if (*decided) return;
    *decided = true;
    if (auto self = weak.lock()) self->applyWarmupOutcome(session, inTime);
  };
  session_->armWarmupBudget(0.5, [decide] { decide(false); });
  startLanguageModelPreparation(bundleID, profileTerms, recognitionLocale(),
                                [mainQueue, decide] { mainQueue->async([decide] { decide(true); }); });
}

void SpeechRecognizer::applyWarmupOutcome(uint64_t session, bool inTime) {
  if (!inTime) log("CLM warmup budget exceeded; starting session without blocking");
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  s->setClmWarmupDeferred(!inTime);
  startEngineSession(session);
}

void SpeechRecognizer::startEngineSession(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  // A start may end in a recovery that replaces what the path runs; the path itself stays.
  std::shared_ptr<EnginePath> path = s->path();
  path->start();
}

// MARK: audio engine and capture

bool SpeechRecognizer::startCaptureEngine(AudioEngine& engine, uint64_t session, SessionEngineKind kind,
                                          const std::function<void(const SystemError&)>& logFailure, bool prepare) {
  if (engine.isRunning()) return true;
  if (prepare) engine.prepare();
  try {
    engine.start();
  } catch (const SystemError& error) {
    logFailure(error);
    startupRecovery(session, kind, "engine_start_failed");
    return false;
  }
  return true;
}

void SpeechRecognizer::resetAudioEngine() {
  stopPreCapture(true);
  if (audioEngine_) {
    audioEngine_->stop();
    inputTap_.remove();
    audioEngine_->reset();
    // Released a moment later, not while the hardware may still be settling.
    services_.mainQueue->postAfter(1.0, [old = audioEngine_] { (void)old; });
  }
  audioEngine_.reset();
  preCaptureController_->hotkeyEnginePrePrepared = false;
}

std::shared_ptr<RecognitionSession> SpeechRecognizer::makeSession(uint64_t id) {
  auto session = std::make_shared<RecognitionSession>(id, services_.mainQueue, services_.clock);
  session->setPath(makeEnginePath(id, session->tap()));
  return session;
}

void SpeechRecognizer::signalCaptureBecameActive(const std::shared_ptr<SessionTapSink>& sink,
                                                 const std::string& label) {
  TapContext{weak_from_this(), sink}.signalCaptureBecameActive(label);
}

// The first check and the flag are one atomic step, so two buffers racing in
// cannot both announce the capture.
void SpeechRecognizer::TapContext::signalCaptureBecameActive(const std::string& label) const {
  if (!sink->isOpen() || !sink->claimCaptureActive()) return;
  sink->mainQueue().async([weak = recognizer, session = sink->session(), label] {
    auto self = weak.lock();
    if (!self) return;
    vk::log("Audio capture active (" + label + ")");
    if (!self->current(session) || !self->isListening_.value()) return;
    // A hands-free session that never hears a word must still end by itself.
    if (self->autoStopEnabled_) self->scheduleAutoStop(session);
    if (self->onCaptureBecameActive_) self->onCaptureBecameActive_();
  });
}

void SpeechRecognizer::TapContext::log(const std::string& line, bool verbose) const {
  sink->mainQueue().async([line, verbose] {
    if (verbose)
      verboseLog(line);
    else
      vk::log(line);
  });
}

// MARK: stop

void SpeechRecognizer::stopListening() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (!isListening_.value() || !session_) return;
  RecognitionSession& s = *session_;
  const uint64_t session = s.id();
  s.markStopRequested();
  if (DualPath* dual = s.dual()) dual->captureWillEnd();
  removeDefaultDeviceListeners();

  s.tap()->close();
  isListening_ = false;
  liveOutputStatusText_ = std::nullopt;
  refreshMenuBarText();
  audioLevel_ = 0.0f;

  auto& drafts = s.drafts();
  if (s.previewSidecarActive() && isLiveOutputEnabled()) {
    if (auto pending = drafts.takePendingText()) sendLiveDraft(*pending, session);
  }
  if (drafts.mode() == DraftDeliveryMode::nativeMarkedText && bridge_) {
    const bool hasPreview = !unicode::isBlank(previewText());
    bridge_->beginAwaitingFinalPolish(session, hasPreview ? previewText() : s.committedTranscriptText());
  }
  if (drafts.mode() == DraftDeliveryMode::eventTypedDraft || !s.previewSidecarActive()) s.setLiveUpdatesAllowed(false);
  drafts.dropPending();

  s.markStopped(services_.clock->uptimeNanoseconds());
  logLatency("stop requested session=" + std::to_string(session), s.startUptimeNanoseconds());
  log(std::string("stopListening, engine=") + displayName(engine_) + ", text: '" +
      (s.previewSidecarActive() ? s.committedTranscriptText() : transcribedText_.value()) + "'");

  stopPreCapture(true);
  if (audioEngine_) audioEngine_->stop();
  inputTap_.remove();
  s.cancelAutoStop();
  s.cancelStartupProbe();
  if (s.previewSidecarActive() || s.hasClassicLivePreview()) stopPreviewSidecar();
  stopEngineOfSession(session);
}

void SpeechRecognizer::noteStopRequested() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (session_ && isListening_.value()) session_->markStopRequested();
}

void SpeechRecognizer::withdrawStopRequest() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (session_ && isListening_.value()) session_->withdrawStopRequest();
}

void SpeechRecognizer::stopEngineOfSession(uint64_t session) {
  // A stop may finalise and tear the session down before its path returns.
  std::shared_ptr<RecognitionSession> keep = session_;
  if (keep && keep->id() == session) keep->path()->stop();
}

void SpeechRecognizer::stopInternally() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  stopListening();
  if (onInternalStop_) onInternalStop_();
}

// For failures found while the session is still being started: the stop must
// not run inside the caller's start.
void SpeechRecognizer::stopFromInsideLater(uint64_t session) {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  services_.mainQueue->async([weak, session] {
    auto self = weak.lock();
    if (!self || !self->current(session) || !self->isListening_.value()) return;
    self->stopInternally();
  });
}

void SpeechRecognizer::finalizePaste(uint64_t session) {
  if (finalization_) finalization_->finalizePaste(session);
}

// MARK: finalisation and teardown

bool SpeechRecognizer::beginFinalizing(uint64_t session) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  RecognitionSession* s = sessionNumbered(session);
  // Stale first: a late call for an old session must not touch the current one.
  if (!s && !(session == lastSessionID_.load() && !session_)) {
    log("finalizePaste skipped: stale session");
    return false;
  }
  // A torn-down current session was finalised before its teardown.
  if (!s || s->didFinalize()) {
    log("finalizePaste skipped: already finalized");
    return false;
  }
  s->beginFinalizing(services_.clock->uptimeNanoseconds());
  logLatency("finalize begin session=" + std::to_string(session),
             s->stopUptimeNanoseconds() ? s->stopUptimeNanoseconds() : s->startUptimeNanoseconds());
  if (DualPath* dual = s->dual()) dual->finalizationBegan();
  return true;
}

std::optional<std::string> SpeechRecognizer::takeImmediateClassicFinal(uint64_t session) {
  RecognitionSession* s = sessionNumbered(session);
  DualPath* dual = s ? s->dual() : nullptr;
  return dual ? dual->takeImmediateFinal() : std::nullopt;
}

void SpeechRecognizer::recordFinalConfidence(uint64_t session) {
  const RecognitionSession* s = sessionNumbered(session);
  if (!s || !s->lastFinalConfidenceSummary()) return;
  recentConfidences_.push_back(s->lastFinalConfidenceSummary()->average);
  if (recentConfidences_.size() >= 6) recentConfidences_.erase(recentConfidences_.begin());
}

void SpeechRecognizer::finalizationEnded(uint64_t session) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  if (RecognitionSession* s = current(session)) {
    s->markFinalizationEnded();
    return;
  }
  auto it = std::find_if(setAside_.begin(), setAside_.end(),
                         [session](const auto& s) { return s->id() == session; });
  if (it == setAside_.end()) return;
  std::shared_ptr<RecognitionSession> s = std::move(*it);
  setAside_.erase(it);
  // Its capture ended at its stop and the microphone is the newer session's:
  // only what the session started itself goes.
  keepForLateFinal(*s);
  endSessionRecognizers(*s);
  // Its text is in: the newest dictation's typed draft that waited for it follows.
  if (session_ && liveDraftMode(*session_) == DraftDeliveryMode::eventTypedDraft && session_->allowLiveUpdates() &&
      !typedDraftsWaitForOlderSession(*session_))
    flushLiveUpdate(session_->id());
}

std::optional<uint64_t> SpeechRecognizer::oldestSessionFinishingBefore(uint64_t session) const {
  // Set aside oldest first, each until its finalisation ends.
  if (setAside_.empty() || setAside_.front()->id() >= session) return std::nullopt;
  return setAside_.front()->id();
}

// Dropping the session takes its timers, texts and caches with it; what it
// started outside itself (recognition requests, analyzer inputs and tasks)
// is ended here.
void SpeechRecognizer::tearDownSession(bool keepAudioEngineRunning, bool keepPreCapture, bool preCaptureFlag) {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  removeDefaultDeviceListeners();
  if (audioEngine_ && !keepAudioEngineRunning && audioEngine_->isRunning()) audioEngine_->stop();
  inputTap_.remove();
  if (!keepPreCapture) stopPreCapture(!preCaptureFlag);

  if (std::shared_ptr<RecognitionSession> s = std::move(session_)) {
    s->tap()->close();
    keepForLateFinal(*s);
    endSessionRecognizers(*s);
  }
  rearmPassivePreCapture();
}

void SpeechRecognizer::keepForLateFinal(RecognitionSession& s) {
  DualPath* dual = s.dual();
  if (!dual || !dual->awaitsLateFinal()) {
    if (finalization_) finalization_->lateFinalsEnded(s.id());
    return;
  }
  dual->waitForLateFinal(s.finalPrefix());
  lingeringPaths_[s.id()] = s.takePath();
}

DualPath* SpeechRecognizer::lateFinalPath(uint64_t session) const {
  auto it = lingeringPaths_.find(session);
  return it == lingeringPaths_.end() ? nullptr : it->second->dual();
}

void SpeechRecognizer::takeLateFinal(uint64_t session, const std::string& text, LateFinalSide side) {
  if (finalization_) finalization_->recordLateFinal(session, text, side);
  const DualPath* kept = lateFinalPath(session);
  if (!kept || kept->awaitsLateFinal()) return;
  dropLingeringPath(session);
}

void SpeechRecognizer::dropLingeringPath(uint64_t session) {
  // Not from inside the path's own call.
  services_.mainQueue->async([weak = weak_from_this(), session] {
    auto self = weak.lock();
    if (!self || !self->lingeringPaths_.erase(session)) return;
    if (self->finalization_) self->finalization_->lateFinalsEnded(session);
  });
}

void SpeechRecognizer::endSessionRecognizers(RecognitionSession& s) {
  if (s.path()) s.path()->releaseRecognizers();
  // The Dual attempt's classic recogniser ends with the attempt.
  if (DualPath* dual = s.dual()) dual->releaseCapture();
  s.endPreviewSidecar();
}

void SpeechRecognizer::beginDeepDisconnect(double delay, std::function<void()> rewarm) {
  invalidateAnalyzerPrewarm("deep disconnect", true);
  inputTap_.remove();
  audioEngine_.reset();
  deepDisconnecting_ = true;
  deepDisconnectTimer_ = services_.mainQueue->asyncAfter(delay, std::move(rewarm));
}

void SpeechRecognizer::endDeepDisconnect() { deepDisconnecting_ = false; }

}  // namespace vk
