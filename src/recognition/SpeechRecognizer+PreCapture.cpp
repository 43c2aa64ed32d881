#include "core/Log.h"
#include "core/MainQueueCheck.h"
#include "platform/NumberFormat.h"
#include "recognition/SpeechRecognizer.h"

// The pre-capture ring: for the engines that can use audio from before the
// hold threshold, the microphone runs from the moment the trigger key goes
// down and the newest two seconds wait in the ring for the session.

namespace vk {

namespace {
// A rate as the armed line writes it: 48000.0, 44100.0, 22050.5.
std::string rateText(double rate) {
  std::string text = formatShortest(rate);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

void SpeechRecognizer::prepareForHotkeyHold() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  hotkeyPreCaptureGraceWork_.cancel();
  auto& pc = *preCaptureController_;
  pc.hotkeyPreCapturePrimed = true;
  if (!usesPreCapture(engine_)) return;
  log(std::string("Hotkey prepare: pre-preparing main engine and priming pre-capture ring (engine=") +
      displayName(engine_) + ")");
  // Making a classic recogniser loads its model: while the key is held, not
  // once capture has begun, and not in an idle program that never dictates.
  if (engine_ == SpeechEngine::dual) services_.classicSpeech->makeRecognizer(recognitionLocale());
  prePrepareAudioEngine();
  startPreCapture(!isPassivePreCaptureEnabled());
}

void SpeechRecognizer::cancelHotkeyHoldPreparation() {
  VK_ASSERT_MAIN_QUEUE(*services_.mainQueue);
  preCaptureController_->hotkeyPreCapturePrimed = false;
  if (isListening_.value() || isPassivePreCaptureEnabled()) return;
  // Longer than the second-tap window: a double tap's session may still want the engine.
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  hotkeyPreCaptureGraceWork_ = services_.mainQueue->asyncAfter(pre_capture::holdReleaseGrace, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->hotkeyPreCaptureGraceWork_.cancel();
    if (self->isListening_.value()) return;
    log("PreCapture: grace period expired — tearing down idle hotkey ring");
    self->stopPreCapture(true);
  });
  log("PreCapture: scheduled deferred teardown after grace=" + formatFixed(pre_capture::holdReleaseGrace, 2) +
      "s (covers second-tap window)");
}

void SpeechRecognizer::prePrepareAudioEngine() {
  if (isListening_.value()) return;
  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  auto& pc = *preCaptureController_;
  if (audioEngine_->isRunning()) {
    pc.hotkeyEnginePrePrepared = false;
    return;
  }
  audioEngine_->inputFormat(0);
  audioEngine_->prepare();
  pc.hotkeyEnginePrePrepared = true;
  log(std::string("AudioEngine: pre-prepared audio engine during hold threshold (engine=") + displayName(engine_) + ")");
}

void SpeechRecognizer::startPreCapture(bool resetBuffer) {
  if (!usesPreCapture(engine_) || isListening_.value()) return;
  auto& pc = *preCaptureController_;
  if (resetBuffer) pc.ring->clear();
  if (pc.preCaptureEngine) return;

  const bool useMain = pc.hotkeyPreCapturePrimed && pc.hotkeyEnginePrePrepared;
  std::shared_ptr<AudioEngine> engine;
  if (useMain) {
    if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
    engine = audioEngine_;
  } else {
    engine = services_.audioEngines->makeEngine();
  }
  const std::string name = displayName(engine_);
  const AudioFormat format = engine->inputFormat(0);
  log(std::string("PreCapture: starting ") + (useMain ? "prepared main" : "dedicated") + " engine engine=" + name +
      " resetBuffer=" + formatBool(resetBuffer) + " micSR=" + formatFixed(format.sampleRate, 1) +
      " micCh=" + std::to_string(format.channelCount));

  // The block holds the ring and its own resampler only: nothing on the audio
  // thread can keep the recogniser alive.
  pc.preCaptureTap = engine->installTap(
      0, 512, format,
      [ring = pc.ring, resampler = TapResampler::forFormat(format, services_.audioConverters)](const std::shared_ptr<const PCMBuffer>& buffer) mutable {
        ring->append(resampler.resample(*buffer));
      });
  if (!useMain) engine->prepare();
  if (!engine->isRunning()) {
    try {
      engine->start();
    } catch (const SystemError& error) {
      pc.preCaptureTap.remove();
      log("PreCapture unavailable: " + error.localizedDescription() + " (engine=" + name + ")");
      return;
    }
  }
  pc.preCaptureEngine = engine;
  pc.hotkeyEnginePrePrepared = false;
  log("PreCapture armed: " + rateText(format.sampleRate) + "Hz -> 16000Hz ring " +
      formatFixed(static_cast<double>(pre_capture::ringCapacity) / pre_capture::sampleRate, 1) +
      "s source=" + (useMain ? "main" : "dedicated") + " engine=" + name);
}

void SpeechRecognizer::stopPreCapture(bool clearSamples) {
  auto& pc = *preCaptureController_;
  if (pc.preCaptureEngine || pc.preCaptureTap.isInstalled() || pc.adoptedPreCaptureTap.isInstalled()) {
    const bool running = pc.preCaptureEngine && pc.preCaptureEngine->isRunning();
    log(std::string("PreCapture: stopping engine running=") + formatBool(running) +
        " clearSamples=" + formatBool(clearSamples) + " tapInstalled=" + formatBool(pc.preCaptureTap.isInstalled()) +
        " adoptedPending=" + formatBool(pc.adoptedPreCaptureTap.isInstalled()));
  }
  if (pc.preCaptureEngine && pc.preCaptureEngine->isRunning()) pc.preCaptureEngine->stop();
  pc.preCaptureTap.remove();
  pc.adoptedPreCaptureTap.remove();
  pc.preCaptureEngine.reset();
  if (clearSamples) {
    pc.hotkeyPreCapturePrimed = false;
    pc.ring->clear();
  }
}

// An idle, loaded Local AI engine keeps the ring filling between sessions, so
// even a session that is not a hold finds audio from before its start.
void SpeechRecognizer::rearmPassivePreCapture() {
  if (!isPassivePreCaptureEnabled() || engine_ != SpeechEngine::parakeetTDT || isListening_.value()) return;
  auto& pc = *preCaptureController_;
  if (pc.preCaptureEngine || !parakeetEngine_ || !parakeetEngine_->isLoaded()) return;
  pc.hotkeyPreCapturePrimed = false;
  startPreCapture(false);
}

// Starting and stopping the input once at selection time takes the slow first
// start of the audio hardware off the first key press.
void SpeechRecognizer::runAudioHardwareWarmCycle() {
  if (!usesPreCapture(engine_) || isListening_.value()) return;
  if (!audioEngine_) audioEngine_ = services_.audioEngines->makeEngine();
  if (audioEngine_->isRunning()) return;
  const std::string name = displayName(engine_);
  audioEngine_->inputFormat(0);
  audioEngine_->prepare();
  try {
    audioEngine_->start();
    audioEngine_->stop();
    audioEngine_->prepare();
    log("AudioEngine: capture opened and closed once at launch (the first press starts without the sound server's start-up, engine=" + name + ")");
  } catch (const SystemError& error) {
    log("AudioEngine: the capture could not be opened at launch (" + error.localizedDescription() +
        ") — continuing with prepared state only");
  }
  preCaptureController_->hotkeyEnginePrePrepared = true;
  log("AudioEngine: pre-warmed the capture at launch (sound server ready, microphone off, engine=" + name + ")");
}

void SpeechRecognizer::adoptRunningPreCaptureEngine() {
  auto& pc = *preCaptureController_;
  if (!pc.preCaptureEngine || !pc.preCaptureEngine->isRunning()) return;
  if (audioEngine_ && audioEngine_ != pc.preCaptureEngine) {
    inputTap_.remove();
    audioEngine_->stop();
    audioEngine_->reset();
  }
  // The ring's tap now sits on the session's engine; the session takes it off
  // before it installs its own.
  pc.adoptedPreCaptureTap = std::move(pc.preCaptureTap);
  audioEngine_ = std::move(pc.preCaptureEngine);
  pc.hotkeyEnginePrePrepared = false;
  log("ParakeetEngine: adopted pre-capture engine as the main engine");
}

PreCaptureSeed SpeechRecognizer::selectPreCaptureSeed() const {
  return preCaptureController_->ring->selectSeed(preCaptureController_->hotkeyPreCapturePrimed);
}

void SpeechRecognizer::adoptHoldPreCapture() {
  if (usesPreCapture(engine_) && preCaptureController_->hotkeyPreCapturePrimed) adoptRunningPreCaptureEngine();
}

// Called right before the session's own tap goes on: the ring's tap comes
// off first, so the seed ends where the live audio begins.
std::optional<PreCaptureSeed> SpeechRecognizer::takePreCaptureSeed() {
  auto& pc = *preCaptureController_;
  if (!pc.adoptedPreCaptureTap.isInstalled()) return std::nullopt;
  pc.adoptedPreCaptureTap.remove();
  PreCaptureSeed seed = selectPreCaptureSeed();
  log("PreCapture: seed strategy=" + std::string(rawName(seed.strategy)) + " samples=" +
      std::to_string(seed.samples.size()) + " (engine=" + displayName(engine_) + ")");
  return seed;
}

}  // namespace vk
