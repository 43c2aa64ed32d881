#include <atomic>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "finalization/FinalTextCleanup.h"
#include "platform/NumberFormat.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/LocalAIResults.h"
#include "recognition/SpeechRecognizer.h"
#include "localai/ParakeetLoader.h"

// The Local AI session: one loaded engine kept ready (a background warm-up,
// an on-demand load when a session finds none), the tap that feeds it 16 kHz
// mono audio, and what the recogniser keeps of its partial and final texts.

namespace vk {

namespace {

constexpr double localAISampleRate = 16000;
// Longer than every probe and the child's ready limit together: the load
// itself always ends first, this only bounds the wait if it did not.
constexpr double onDemandLoadLimitSeconds = 900;

}  // namespace

// MARK: the session path

class SpeechRecognizer::LocalAIPath final : public EnginePath {
 public:
  LocalAIPath(SpeechRecognizer& recognizer, uint64_t session) : r_(recognizer), session_(session) {}
  void start() override { r_.startWithParakeet(session_); }
  void stop() override {
    RecognitionSession* s = r_.current(session_);
    if (!s) return;
    // The session's own engine, whatever a warm-up stored since it started.
    if (!s->earlyFinalizeTriggered && s->parakeetEngine) s->parakeetEngine->finalize();
    s->earlyFinalizeTriggered = false;
    if (!s->didFinalize) r_.armSafetyTimer(session_, SessionEngineKind::localAI, 0);
  }

 private:
  SpeechRecognizer& r_;
  const uint64_t session_;
};

std::unique_ptr<EnginePath> SpeechRecognizer::makeLocalAIPath(uint64_t session) {
  return std::make_unique<LocalAIPath>(*this, session);
}

// MARK: keeping an engine ready

void SpeechRecognizer::startLocalAIWarmup() {
  if (parakeetEngine_ || parakeetWarmupInProgress_) {
    refreshLocalAIWarmupStatus();
    return;
  }
  parakeetWarmupInProgress_ = true;
  parakeetBackendUnavailable_ = false;
  updateLocalAIWarmupStatus("Local AI checking…", true);
  log("ParakeetEngine: warming backend in background...");
  const uint64_t generation = ++parakeetWarmupGeneration_;
  ParakeetLoader loader = services_.makeParakeetLoader ? services_.makeParakeetLoader() : ParakeetLoader{};
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  services_.tasks->detach([weak, mainQueue, loader, generation](const CancelToken&) {
    auto onMain = [&](auto job) {
      mainQueue->async([weak, job = std::move(job)]() mutable {
        if (auto self = weak.lock()) job(*self);
      });
    };
    std::optional<std::string> python = loader.findBackendExecutable ? loader.findBackendExecutable() : std::nullopt;
    if (!python) {
      onMain([generation](SpeechRecognizer& r) { r.finishLocalAIWarmup(generation, nullptr, std::nullopt); });
      return;
    }
    std::shared_ptr<ParakeetEngine> engine = loader.makeEngine(*python);
    onMain([](SpeechRecognizer& r) { r.updateLocalAIWarmupStatus("Local AI starting…", true); });
    try {
      engine->load();
    } catch (const std::exception& e) {
      onMain([generation, error = std::string(e.what())](SpeechRecognizer& r) {
        r.finishLocalAIWarmup(generation, nullptr, error);
      });
      return;
    }
    onMain([generation, engine = std::move(engine)](SpeechRecognizer& r) mutable {
      r.finishLocalAIWarmup(generation, std::move(engine), std::nullopt);
    });
  });
}

// Main thread. A warm-up that a recycle or an on-demand load overtook changes
// nothing: the engine a session runs on is never replaced under it.
void SpeechRecognizer::finishLocalAIWarmup(uint64_t generation, std::shared_ptr<ParakeetEngine> engine,
                                           const std::optional<std::string>& error) {
  if (generation != parakeetWarmupGeneration_) {
    log("ParakeetEngine: an earlier warm-up finished; keeping the current state");
    return;
  }
  parakeetWarmupInProgress_ = false;
  if (engine && parakeetEngine_) {
    log("ParakeetEngine: warm-up finished after an engine was loaded; keeping the engine in use");
    return;
  }
  if (!engine) {
    parakeetBackendUnavailable_ = true;
    if (error) {
      refreshLocalAIWarmupStatus();
      updateMenuEngineReadiness();
      log("ParakeetEngine: warmup failed: " + *error);
    } else {
      updateLocalAIWarmupStatus("Local AI final checks…", false);
      updateMenuEngineReadiness();
      log("ParakeetEngine: warmup skipped — onnx-asr not installed");
    }
    return;
  }
  parakeetEngine_ = std::move(engine);
  refreshLocalAIWarmupStatus();
  updateMenuEngineReadiness();
  log("ParakeetEngine: warmed up");
  runAudioHardwareWarmCycle();
  rearmPassivePreCapture();
}

// The load runs off the main thread (its interpreter probes and the child's
// start block); the main queue keeps running while it waits.
std::shared_ptr<ParakeetEngine> SpeechRecognizer::ensureParakeetEngineForSession() {
  if (parakeetEngine_) return parakeetEngine_;
  if (parakeetBackendUnavailable_) {
    log("ParakeetEngine: backend unavailable (onnx-asr not installed)");
    return nullptr;
  }
  log("ParakeetEngine: backend not ready at session start; loading on demand...");
  updateLocalAIWarmupStatus("Local AI loading…", true);
  struct Outcome {
    std::atomic<bool> done{false};
    std::shared_ptr<ParakeetEngine> engine;  // written before `done`
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  ParakeetLoader loader = services_.makeParakeetLoader ? services_.makeParakeetLoader() : ParakeetLoader{};
  auto mainQueue = services_.mainQueue;
  services_.tasks->detach([loader, outcome, mainQueue](const CancelToken&) {
    std::shared_ptr<ParakeetEngine> engine;
    try {
      if (!loader.resolvePythonExecutable || !loader.makeEngine) throw std::runtime_error("no Local AI backend");
      engine = loader.makeEngine(loader.resolvePythonExecutable());
      engine->load();
      outcome->engine = std::move(engine);
    } catch (const std::exception& e) {
      outcome->error = e.what();
    }
    outcome->done = true;
    // Wakes the main queue's wait; a failed engine goes on this thread, never the main one's job.
    engine.reset();
    mainQueue->async([] {});
  });
  mainQueue->runUntil(onDemandLoadLimitSeconds, [outcome] { return outcome->done.load(); });
  // The outcome is the loader's until it is done; after a timeout it is never read.
  std::shared_ptr<ParakeetEngine> loaded;
  std::string error = "timed out waiting for the Local AI backend";
  if (outcome->done) {
    loaded = std::move(outcome->engine);
    error = outcome->error;
  }
  // A warm-up may have stored an engine while we waited: that one stays.
  if (parakeetEngine_) return parakeetEngine_;
  if (!loaded) {
    parakeetWarmupInProgress_ = false;
    parakeetBackendUnavailable_ = true;
    refreshLocalAIWarmupStatus();
    updateMenuEngineReadiness();
    log("ParakeetEngine: on-demand load failed: " + error);
    return nullptr;
  }
  parakeetEngine_ = std::move(loaded);
  parakeetWarmupInProgress_ = false;
  refreshLocalAIWarmupStatus();
  updateMenuEngineReadiness();
  log("ParakeetEngine: backend ready for session");
  return parakeetEngine_;
}

// MARK: session start

void SpeechRecognizer::startWithParakeet(uint64_t session) {
  if (!parakeetEngine_) startLocalAIWarmup();
  std::shared_ptr<ParakeetEngine> engine = ensureParakeetEngineForSession();
  // The wait above ran the main queue: the session may have ended meanwhile.
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  if (!engine) {
    log("ParakeetEngine: unavailable for session");
    startupRecovery(session, SessionEngineKind::localAI, "backend_unavailable");
    return;
  }
  log("startWithParakeet session=" + std::to_string(session));
  s->parakeetEngine = engine;
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  engine->setOnPartialResult([weak, session](const std::string& text) {
    if (auto self = weak.lock()) self->handleParakeetPartial(text, session);
  });
  engine->setOnFinalResult([weak, session](const std::string& text) {
    if (auto self = weak.lock()) self->handleParakeetFinal(text, session);
  });

  // A hold's ring engine becomes the session's, so the microphone never stops in between.
  adoptHoldPreCapture();
  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  const AudioFormat format = audioEngine_->inputFormat(0);
  log("Parakeet mic format: " + formatFixed(format.sampleRate, 1) + "Hz, " + std::to_string(format.channelCount) +
      (TapResampler::forFormat(format).mode == ResampleMode::decimateBy3
           ? "ch, band-limited conversion 3:1 -> 16000Hz mono"
           : "ch, band-limited conversion -> 16000Hz mono"));

  if (!startPreviewSidecar(session)) {
    services_.mainQueue->async([weak, session] {
      if (auto self = weak.lock()) self->startDeferredPreviewSidecar(session);
    });
  }

  // The ring's seed goes in ahead of the live audio: it is taken before the
  // session's own tap goes on, so it ends where the live audio begins.
  std::vector<float> seed = takeLocalAISeed();
  std::vector<float> audio = startupPreroll(localAISampleRate);
  const size_t preroll = audio.size();
  if (!seed.empty()) {
    log("ParakeetEngine: seeded pre-capture " + std::to_string(seed.size()) + " samples (" +
        formatFixed(static_cast<double>(seed.size()) / localAISampleRate, 2) + "s) + startup preroll " +
        std::to_string(preroll) + " samples");
    audio.insert(audio.end(), seed.begin(), seed.end());
  } else {
    log("ParakeetEngine: startup preroll " + std::to_string(preroll) + " samples (" +
        formatFixed(static_cast<double>(preroll) / localAISampleRate, 2) + "s)");
  }
  engine->reset(std::move(audio));

  installParakeetTap(*s, engine, format, true);

  auto& pc = *preCaptureController_;
  if (audioEngine_->isRunning()) {
    log("ParakeetEngine: main engine already running via pre-capture adoption");
    pc.hotkeyEnginePrePrepared = false;
  } else {
    const bool preCaptureRunning = pc.preCaptureEngine && pc.preCaptureEngine->isRunning();
    log(std::string("ParakeetEngine: main engine start begin preCaptureRunning=") + formatBool(preCaptureRunning) +
        " hotkeyPrimed=" + formatBool(pc.hotkeyPreCapturePrimed) + " prePrepared=" + formatBool(pc.hotkeyEnginePrePrepared));
    if (!pc.hotkeyEnginePrePrepared) audioEngine_->prepare();
    pc.hotkeyEnginePrePrepared = false;
    try {
      audioEngine_->start();
    } catch (const SystemError& error) {
      stopPreCapture(true);
      log("ParakeetEngine: audio engine start failed: " + error.localizedDescription());
      startupRecovery(session, SessionEngineKind::localAI, "engine_start_failed");
      return;
    }
    log(std::string("ParakeetEngine: main engine started preCaptureRunning=") +
        formatBool(pc.preCaptureEngine && pc.preCaptureEngine->isRunning()));
  }
  log("ParakeetEngine: stopping pre-capture after main engine start");
  stopPreCapture(true);
  armLiveUpdateStartGate(session);
  armStartupProbe(session, SessionEngineKind::localAI, 0, true);
}

// The tap holds the engine for its own life; the tap goes on the main thread,
// before the session that also holds the engine. Only the session's first tap
// feeds the previews: after a soft recovery they hear nothing more.
void SpeechRecognizer::installParakeetTap(RecognitionSession& s, std::shared_ptr<ParakeetEngine> engine,
                                          const AudioFormat& format, bool feedsPreviews) {
  // The tap's own resampler; the block may be copied, its state is not.
  auto resampler = std::make_shared<TapResampler>(TapResampler::forFormat(format, services_.audioConverters));
  const bool bluetoothInput = isDefaultInputDeviceBluetooth(*services_.audioDevices);
  inputTap_.remove();
  inputTap_ = audioEngine_->installTap(
      0, 512, format,
      [weak = weak_from_this(), sink = s.tap(), engine = std::move(engine), bluetoothInput, resampler,
       feedsPreviews](const std::shared_ptr<const PCMBuffer>& buffer) {
        const TapContext tap{weak, sink};
        const WallTime now = tap.now();
        sink->with([now](SessionTapSink::State& state) { state.lastTapBufferTime = now; });
        const CaptureLevel level = tap.processCaptureLevel(*buffer);
        if (!bluetoothInput || level.rms > 1e-5f) tap.signalCaptureBecameActive("parakeet");
        std::vector<float> samples = resampler->resample(*buffer);
        if (samples.empty()) return;
        engine->appendAudio(samples);
        if (!feedsPreviews) return;
        tap.feedPreviewSidecar(*buffer, "Preview sidecar: buffer conversion error: ", false);
        tap.feedClassicLivePreview(*buffer);
      });
}

bool SpeechRecognizer::softRecoverParakeetTap(uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return false;
  if (!audioEngine_ || !audioEngine_->isRunning()) {
    log("ParakeetEngine: soft retry failed — engine not running");
    return false;
  }
  if (!s->parakeetEngine) {
    log("ParakeetEngine: soft retry failed — no Parakeet backend");
    return false;
  }
  installParakeetTap(*s, s->parakeetEngine, audioEngine_->inputFormat(0), false);
  log("ParakeetEngine: soft recovery — tap reinstalled on running engine");
  return true;
}

// MARK: results

void SpeechRecognizer::handleParakeetPartial(const std::string& text, uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s || !isListening_.value()) return;
  const std::string trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return;
  if (local_ai_results::isLowSignalText(trimmed)) {
    verboseLog("ParakeetEngine: ignored low-signal partial '" + firstCharacters(trimmed, 20) + "'");
    return;
  }
  s->committedTranscriptText = local_ai_results::chooseLocalEngineFinal(s->committedTranscriptText, text);
}

void SpeechRecognizer::handleParakeetFinal(const std::string& text, uint64_t session) {
  RecognitionSession* s = current(session);
  if (!s) return;
  if (s->didFinalize) {
    verboseLog("ParakeetEngine: final result after early finalize, ignored");
    return;
  }
  const std::string trimmed = unicode::trimmed(text);
  const auto [sawSpeech, captureActive] = s->tap()->with([&](const SessionTapSink::State& state) {
    return std::make_pair(state.lastSpeechAudioTime.has_value(), s->tap()->captureBecameActive());
  });
  std::string& committed = s->committedTranscriptText;
  bool empty = true;
  if (!trimmed.empty()) {
    if (!sawSpeech && silentCapturePhrasePattern().fullMatch(trimmed)) {
      const std::string residual = committed;
      committed.clear();
      log("ParakeetEngine: discarded hallucination on silent capture (phrase='" + firstCharacters(trimmed, 40) +
          "' captureActive=" + formatBool(captureActive) + " residual='" + firstCharacters(residual, 40) + "')");
    } else if (local_ai_results::isLowSignalText(trimmed)) {
      verboseLog("ParakeetEngine: ignored low-signal final '" + firstCharacters(trimmed, 20) + "'");
      if (local_ai_results::looksLikeSilentResidual(committed)) committed.clear();
      empty = false;
    } else {
      committed = local_ai_results::chooseLocalEngineFinal(committed, text);
      empty = false;
    }
  } else if (local_ai_results::shouldDiscardSilentResidual(text, committed, sawSpeech, captureActive)) {
    const std::string residual = committed;
    committed.clear();
    log(std::string("ParakeetEngine: discarded silent residual after empty final (captureActive=") + formatBool(captureActive) +
        " sawSpeech=" + formatBool(sawSpeech) + " residual='" + firstCharacters(residual, 40) + "')");
  } else if (local_ai_results::looksLikeSilentResidual(committed)) {
    committed.clear();
  }
  recentParakeetEmptyFinals_.push_back(empty);
  while (recentParakeetEmptyFinals_.size() > 5) recentParakeetEmptyFinals_.erase(recentParakeetEmptyFinals_.begin());
  s->safetyTimer.cancel();
  finalizePaste(session);
}

// A hold's seed if one was adopted; otherwise whatever passive pre-capture
// left in the ring.
std::vector<float> SpeechRecognizer::takeLocalAISeed() {
  if (auto seed = takePreCaptureSeed()) return std::move(seed->samples);
  return selectPreCaptureSeed().samples;
}

}  // namespace vk
