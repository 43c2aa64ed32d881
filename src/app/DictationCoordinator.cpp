#include "app/DictationCoordinator.h"

#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "app/TriggerKey.h"
#include "finalization/FoundationModelProofreader.h"
#include "recognition/AudioDeviceInfo.h"

namespace vk {

namespace {

// Cues never go to a headset, whose microphone would drop it to its call profile.
bool bluetoothRoute(const AudioDevices& devices) {
  return isDefaultInputDeviceBluetooth(devices) || isDefaultOutputDeviceBluetooth(devices);
}

}  // namespace

const char* rawValue(DictationSource source) {
  switch (source) {
    case DictationSource::hotkey: return "hotkey";
    case DictationSource::hotkeyDoubleClick: return "hotkeyDoubleClick";
    case DictationSource::siri: return "siri";
    case DictationSource::voiceCommand: break;
  }
  return "voiceCommand";
}

// Older builds stored engines that are gone now: the analyzer engines became
// Dual, the Whisper ones Local AI.
SpeechEngine loadPersistedEngine(const Defaults& defaults) {
  auto stored = defaults.string("speechEngine");
  if (!stored) return SpeechEngine::dual;
  if (*stored == "whisper" || *stored == "whisperMLX" || *stored == "parakeetTDT") return SpeechEngine::parakeetTDT;
  return SpeechEngine::dual;
}

// MARK: construction

std::shared_ptr<DictationCoordinator> DictationCoordinator::create(DictationCoordinatorServices services) {
  std::shared_ptr<DictationCoordinator> coordinator(new DictationCoordinator(std::move(services)));
  coordinator->construct();
  return coordinator;
}

DictationCoordinator::DictationCoordinator(DictationCoordinatorServices services) : services_(std::move(services)) {}

void DictationCoordinator::construct() {
  const SpeechRecognizerServices& rs = services_.recognizer;
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();

  parts_ = makeSpeechRecognizerParts(rs, services_.storeLoad);
  speechRecognizer_ = SpeechRecognizer::create(rs, parts_.neighbours());
  if (services_.makeFinalization) {
    finalization_ = services_.makeFinalization(speechRecognizer_);
    speechRecognizer_->setFinalization(finalization_);
  }
  if (const auto& inserter = speechRecognizer_->textInserter()) {
    std::weak_ptr<SpeechRecognizer> recognizer = speechRecognizer_;
    inserter->setDictationUnderWay([recognizer] {
      auto r = recognizer.lock();
      return r && r->isListening().value();
    });
  }
  soundPlayer_ = SoundPlayer::create({services_.soundOutput, rs.audioConverters, rs.queues, rs.defaults, rs.folders,
                                      [devices = rs.audioDevices] { return bluetoothRoute(*devices); }});
  audioDucker_ = AudioDucker::create(services_.outputVolume, *rs.queues, *rs.defaults);

  speechRecognizer_->setOnCaptureBecameActive([weak] {
    if (auto self = weak.lock()) self->handleCaptureBecameActive();
  });
  speechRecognizer_->setOnInternalStop([weak] {
    if (auto self = weak.lock()) self->handleInternalStop();
  });
  speechRecognizer_->setOnRecoveryWillRestart([weak] {
    if (auto self = weak.lock()) self->handleRecoveryWillRestart();
  });

  // The three gesture callbacks say in the log whether the coordinator was still there.
  auto gesture = [weak](const char* name, DictationSource source, bool starts) {
    return [weak, name, source, starts] {
      auto self = weak.lock();
      log(std::string(name) + " callback, self=" + (self ? "true" : "false"));
      if (!self) return;
      if (starts)
        self->startDictation(source);
      else
        self->stopDictation(source);
    };
  };
  KeyMonitorCallbacks callbacks;
  callbacks.onPrepareHold = [weak] {
    if (auto self = weak.lock()) self->handlePrepareHold();
  };
  callbacks.onCancelPreparedHold = [weak] {
    if (auto self = weak.lock()) self->handleCancelPreparedHold();
  };
  callbacks.onKeyDown = gesture("onKeyDown", DictationSource::hotkey, true);
  callbacks.onKeyUp = gesture("onKeyUp", DictationSource::hotkey, false);
  callbacks.onDoubleClick = gesture("onDoubleClick", DictationSource::hotkeyDoubleClick, true);
  keyMonitor_ = KeyMonitor::create(triggerKey::load(*rs.defaults), std::move(callbacks), services_.keyEvents,
                                   rs.mainQueue, rs.clock, rs.defaults, services_.keyboard);
  if (services_.makeStatusBarController)
    statusBarController_ =
        services_.makeStatusBarController({speechRecognizer_, keyMonitor_, soundPlayer_, audioDucker_, parts_});

  if (services_.shortcuts) {
    auto permission = AccessibilityPermission::create(services_.accessibility, services_.workspace, rs.mainQueue);
    auto intent = std::make_shared<StartDictationIntent>(permission, [weak] {
      if (auto self = weak.lock()) self->startDictation(DictationSource::siri);
    });
    appShortcuts_ = std::make_unique<VantrelKestoShortcuts>(services_.shortcuts, std::move(intent));
  }

  resolveEngine();
}

void DictationCoordinator::resolveEngine() {
  SpeechRecognizer& recognizer = *speechRecognizer_;
  recognizer.setEngine(loadPersistedEngine(*services_.recognizer.defaults));

  const SpeechEngine engine = recognizer.engine();
  const bool analyzerOrLocalAI = engine == SpeechEngine::dictation || engine == SpeechEngine::speechTranscriber ||
                                 engine == SpeechEngine::parakeetTDT;
  if (!analyzerOrLocalAI || recognizer.vocabularyStore().vocabularyTerms().empty()) return;
  std::optional<std::string> bundleID;
  const auto& lookUp = services_.recognizer.bundleIdentifierForProcess;
  if (recognizer.textInserter() && lookUp) {
    if (auto pid = recognizer.textInserter()->targetPID()) bundleID = lookUp(*pid);
  }
  recognizer.refreshCustomLanguageModel(bundleID, {}, recognizer.recognitionLocale());
}

// MARK: start and shutdown

void DictationCoordinator::start() {
  VK_ASSERT_MAIN_QUEUE(*services_.recognizer.mainQueue);
  keyMonitor_->start();
  speechRecognizer_->requestPermissions();
  if (auto notice = speechRecognizer_->recognitionLocaleNotice()) tellUser(*notice, *notice);
  if (appShortcuts_) {
    appShortcuts_->updateAppShortcutParameters();
    log("App shortcut Start Dictation offered to the desktop");
  }
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  legacyModelCheckWork_ = services_.recognizer.mainQueue->asyncAfter(legacyModelCheckDelaySeconds, [weak] {
    auto self = weak.lock();
    if (self && self->statusBarController_) self->statusBarController_->checkLegacyParakeetModelMigration();
  });
}

void DictationCoordinator::shutdown() {
  VK_ASSERT_MAIN_QUEUE(*services_.recognizer.mainQueue);
  pendingStopWork_.cancel();
  pendingStopToneWork_.cancel();
  soundPlayer_->stop();
  audioDucker_->restore(currentSession(), "shutdown", "application_shutdown");
  keyMonitor_->stop();
  SpeechRecognizer& recognizer = *speechRecognizer_;
  recognizer.correctionDetector().stopMonitoring();
  if (const auto& bridge = recognizer.inputMethodBridge()) {
    bridge->cancel(currentSession());
    bridge->restorePendingInputSource();
  }
  // Text still waiting for its window would otherwise arrive while the
  // program winds down, after the user quit.
  if (const auto& inserter = recognizer.textInserter()) {
    inserter->cancelPending();
    // The user's copy lives only in our memory while a dictation holds the clipboard.
    inserter->endPasteBeforeQuit();
  }
  recognizer.stopListening();
  // Dictations still on their way go into the history the flush below writes.
  if (finalization_) finalization_->recordUnfinishedAtQuit();
  // The restore above wrote only the first step of its ramp and the process
  // ends soon after: let the ramp land rather than leave the speakers turned
  // down. Writes made meanwhile are caught by the flushes below.
  services_.recognizer.mainQueue->runUntil(0.5, [ducker = audioDucker_] {
    return ducker->state().phase != AudioDuckerPhase::restoring;
  });
  parts_.vocabularyStore->flush();
  parts_.sessionStore->flush();
  parts_.snippetStore->flush();
  parts_.appProfileStore->flush();
}

// MARK: start and stop of a session

void DictationCoordinator::startDictation(DictationSource source) {
  VK_ASSERT_MAIN_QUEUE(*services_.recognizer.mainQueue);
  const bool listening = isListening();
  const bool wasIdle = !listening;
  const bool stopPending = pendingStopWork_.isPending();

  pendingStopToneWork_.cancel();
  soundPlayer_->releaseEngine();

  if (source == DictationSource::hotkeyDoubleClick && listening) {
    // A double tap right after a released hold must not be undone by that
    // hold's stop still waiting for its tail.
    if (stopPending) resumePendingStop(source);
    speechRecognizer_->setAutoStopEnabled(true);
    log("Dictation switched to auto-stop via hotkeyDoubleClick");
    return;
  }
  if (source == DictationSource::hotkey && listening && stopPending) {
    resumePendingStop(source);
    return;
  }

  pendingStopWork_.cancel();
  if (source == DictationSource::hotkey && !isTrusted()) {
    speechRecognizer_->setAutoStopEnabled(true);
    log("Hotkey fallback enabled: accessibility not trusted, using auto-stop mode");
  } else {
    speechRecognizer_->setAutoStopEnabled(source != DictationSource::hotkey);
  }
  didDeferHotkeyStopForRecovery_ = false;
  if (source == DictationSource::hotkey) {
    outputEffectsArmed_ = false;  // the press decided about the start cue
  } else {
    outputEffectsArmed_ = true;  // the start cue waits for capture
    outputEffectsStarted_ = false;
  }

  if (!speechRecognizer_->startListening()) {
    outputEffectsArmed_ = false;
    outputEffectsStarted_ = false;
    tellWhyNoStart();
    return;
  }
  if (wasIdle) audioDucker_->duck(currentSession(), rawValue(source), "dictation_start");
  log(std::string("Dictation started via ") + rawValue(source));
}

void DictationCoordinator::resumePendingStop(DictationSource source) {
  pendingStopWork_.cancel();
  pendingStopToneWork_.cancel();
  didDeferHotkeyStopForRecovery_ = false;
  outputEffectsArmed_ = false;
  speechRecognizer_->withdrawStopRequest();
  if (statusBarController_) statusBarController_->setListening(true);
  const uint64_t session = currentSession();
  audioDucker_->duck(session, rawValue(source), "hotkey_repress_resume");
  log("Dictation stop canceled by renewed hold session=" + std::to_string(session));
}

void DictationCoordinator::stopDictation(DictationSource source) {
  VK_ASSERT_MAIN_QUEUE(*services_.recognizer.mainQueue);
  const bool hotkey = source == DictationSource::hotkey;
  pendingStopWork_.cancel();

  if (hotkey && outputEffectsStarted_) {
    pendingStopToneWork_.cancel();
    outputEffectsStarted_ = false;
    if (isDefaultInputBluetooth())
      soundPlayer_->playStopCueFallback();
    else
      soundPlayer_->playStopCue();
  }
  if (hotkey && speechRecognizer_->isAutoStopEnabled() && !isTrusted()) {
    log("Dictation stop ignored on key-up (hotkey accessibility fallback active)");
    return;
  }
  if (hotkey) audioDucker_->restore(currentSession(), "hotkey", "hotkey_release");

  if (hotkey && !didDeferHotkeyStopForRecovery_ && speechRecognizer_->shouldDeferStopForRecovery()) {
    didDeferHotkeyStopForRecovery_ = true;
    scheduleStop(recoveryStopDeferralSeconds, source);
    log("DUAL_STOP_DEFERRED_FOR_RECOVERY session=" + std::to_string(currentSession()) + " deferMs=500");
    return;
  }

  speechRecognizer_->noteStopRequested();
  if (!hotkey) {
    performStop(source);
    return;
  }
  const SpeechEngine engine = speechRecognizer_->engine();
  const double tail = engine == SpeechEngine::speechTranscriber ? speechTranscriberHotkeyStopTailSeconds
                      : engine == SpeechEngine::parakeetTDT     ? localPythonHotkeyStopTailSeconds
                                                                : hotkeyStopTailSeconds;
  scheduleStop(tail, source);
  log("Dictation stop scheduled (+" + formatFixed(tail, 1) + "s tail) via " + rawValue(source));
}

// The tail after a release, or the one deferral for a recovery; either ends
// in the stop itself with no further wait.
void DictationCoordinator::scheduleStop(double delay, DictationSource source) {
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  pendingStopWork_ = services_.recognizer.mainQueue->asyncAfter(delay, [weak, source] {
    auto self = weak.lock();
    if (!self) return;
    self->speechRecognizer_->noteStopRequested();
    self->performStop(source);
  });
}

void DictationCoordinator::performStop(DictationSource source) {
  VK_ASSERT_MAIN_QUEUE(*services_.recognizer.mainQueue);
  pendingStopWork_.cancel();
  didDeferHotkeyStopForRecovery_ = false;
  outputEffectsArmed_ = false;
  const bool started = outputEffectsStarted_;
  outputEffectsStarted_ = false;

  if (!isListening()) {
    showIdleStatus();
    audioDucker_->restore(currentSession(), rawValue(source), "perform_stop_cleanup");
    if (started && source == DictationSource::voiceCommand && !isDefaultInputBluetooth()) soundPlayer_->playStopCue();
    log(std::string("Dictation cleanup applied (already stopped) via ") + rawValue(source));
    return;
  }

  const uint64_t session = currentSession();
  speechRecognizer_->stopListening();
  showIdleStatus();
  audioDucker_->restore(session, rawValue(source), "perform_stop");
  if (started) {
    const bool inputWasBluetooth = isDefaultInputBluetooth();
    std::weak_ptr<DictationCoordinator> weak = weak_from_this();
    pendingStopToneWork_ = services_.recognizer.mainQueue->asyncAfter(stopToneDelaySeconds, [weak, inputWasBluetooth] {
      if (auto self = weak.lock()) self->playStopTone(inputWasBluetooth);
    });
  } else {
    pendingStopToneWork_.cancel();
  }
  log(std::string("Dictation stopped via ") + rawValue(source));
}

// A Bluetooth input when the stop began: the engine is not used, only the
// one-shot sound, and only if the route is free of Bluetooth by now (the
// fallback's own guards).
void DictationCoordinator::playStopTone(bool inputWasBluetooth) {
  if (inputWasBluetooth)
    soundPlayer_->playStopCueFallback();
  else
    soundPlayer_->playStopCue();
}

// A press that could not start a dictation must not look like nothing happened.
void DictationCoordinator::tellWhyNoStart() {
  const AudioInputState input = speechRecognizer_->audioInputState();
  if (input == AudioInputState::available || !statusBarController_) return;
  statusBarController_->showTransientStatus(
      input == AudioInputState::noSoundServer ? "Cannot dictate: no sound server" : "Cannot dictate: no microphone",
      cannotStartNoticeSeconds);
}

// The idle look of the status item, as setListening(false) gives it.
void DictationCoordinator::showIdleStatus() {
  StatusBarController* bar = statusBarController_.get();
  if (!bar) return;
  bar->updateStatusItemIcon(false);
  if (!bar->menuIsOpen()) bar->refreshIdleStatusTitle();
  if (StatusHeaderMenuItemView* header = bar->statusHeaderView())
    header->update(bar->headerIndicatorState(), bar->headerStatusText());
}

// MARK: key-monitor callbacks

void DictationCoordinator::handlePrepareHold() {
  if (soundPlayer_->isEnabled() && !isBluetoothRoute()) {
    pendingStopToneWork_.cancel();
    soundPlayer_->releaseEngine();
    outputEffectsArmed_ = false;
    outputEffectsStarted_ = true;
    soundPlayer_->playStartCue();
  }
  // The microphone starts now for the engines that keep audio from before
  // the hold threshold.
  speechRecognizer_->prepareForHotkeyHold();
}

// The start cue already played stays played.
void DictationCoordinator::handleCancelPreparedHold() { speechRecognizer_->cancelHotkeyHoldPreparation(); }

// MARK: recogniser callbacks

void DictationCoordinator::handleCaptureBecameActive() {
  const bool listening = isListening();
  if (listening && statusBarController_) statusBarController_->setListening(true);
  if (!outputEffectsArmed_) return;
  outputEffectsArmed_ = false;
  if (!listening) return;
  outputEffectsStarted_ = soundPlayer_->isEnabled() && !isBluetoothRoute();
  if (outputEffectsStarted_) soundPlayer_->playStartCue();
}

// The recogniser calls from inside its own stop: the coordinator's stop runs in a later turn.
void DictationCoordinator::handleInternalStop() {
  std::weak_ptr<DictationCoordinator> weak = weak_from_this();
  services_.recognizer.mainQueue->async([weak] {
    if (auto self = weak.lock()) self->stopDictation(DictationSource::voiceCommand);
  });
}

void DictationCoordinator::handleRecoveryWillRestart() { soundPlayer_->releaseEngine(); }

// MARK: questions

bool DictationCoordinator::isDefaultInputBluetooth() const {
  return isDefaultInputDeviceBluetooth(*services_.recognizer.audioDevices);
}

bool DictationCoordinator::isBluetoothRoute() const { return bluetoothRoute(*services_.recognizer.audioDevices); }

bool DictationCoordinator::isTrusted() const { return services_.accessibility->isProcessTrusted(); }

}  // namespace vk
