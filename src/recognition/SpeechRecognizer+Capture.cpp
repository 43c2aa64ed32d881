#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

void SpeechRecognizer::stopPreCapture(bool clearSamples) {
  auto& pc = *preCaptureController_;
  if (pc.preCaptureEngine || pc.preCaptureTap.isInstalled() || pc.adoptedPreCaptureTap.isInstalled()) {
    bool running = pc.preCaptureEngine && pc.preCaptureEngine->isRunning();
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
    std::lock_guard lock(pc.preCaptureLock);
    pc.preCaptureSamples.clear();
  }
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
    log("AudioEngine: HAL warm cycle complete at launch (start+stop absorbed first-press race, engine=" + name + ")");
  } catch (const SystemError& error) {
    log("AudioEngine: HAL warm cycle start() threw (" + error.localizedDescription() +
        ") — continuing with prepared state only");
  }
  preCaptureController_->hotkeyEnginePrePrepared = true;
  log("AudioEngine: pre-warmed audio graph at launch (HAL primed, mic off, engine=" + name + ")");
}

// MARK: capture level

namespace {
template <typename Sample>
BufferLevel levelOf(const Sample* samples, uint32_t frames, double scale) {
  double sum = 0;
  double peak = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = static_cast<double>(samples[i]) * scale;
    sum += v * v;
    peak = std::max(peak, std::fabs(v));
  }
  return {static_cast<float>(std::sqrt(sum / frames)), static_cast<float>(peak)};
}
}  // namespace

BufferLevel measureBufferLevel(const PCMBuffer& buffer) {
  const uint32_t frames = buffer.frameLength();
  if (frames == 0) return {};
  switch (buffer.format().commonFormat) {
    case PCMCommonFormat::float32:
      if (auto data = buffer.floatChannelData(0)) return levelOf(data, frames, 1.0);
      break;
    case PCMCommonFormat::int16:
      if (auto data = buffer.int16ChannelData(0)) return levelOf(data, frames, 1.0 / 32767.0);
      break;
    case PCMCommonFormat::int32:
      if (auto data = buffer.int32ChannelData(0)) return levelOf(data, frames, 1.0 / 2147483648.0);
      break;
    case PCMCommonFormat::float64:
    case PCMCommonFormat::other: break;
  }
  return {};
}

// Audio thread: only the speech stamp is written here (in the sink); the
// published level and the input method's meter hop to the main queue.
CaptureLevel SpeechRecognizer::TapContext::processCaptureLevel(const PCMBuffer& buffer) const {
  const BufferLevel level = measureBufferLevel(buffer);
  const float meter = std::min(6.0f * level.rms, 1.0f);
  sink->mainQueue().async([weak = recognizer, session = sink->session(), rms = level.rms, meter] {
    auto self = weak.lock();
    // A buffer that was on its way when the session stopped must not raise the meter again.
    if (!self || !self->current(session) || !self->isListening_.value()) return;
    self->audioLevel_ = rms;
    if (self->bridge_) self->bridge_->postAudioLevel(session, meter);
  });
  const bool isSpeech = level.rms > speechLevelThreshold;
  if (isSpeech) {
    const WallTime at = now();
    sink->with([at](SessionTapSink::State& state) { state.lastSpeechAudioTime = at; });
  }
  return {isSpeech, level.rms, level.peak};
}

// MARK: custom language model of a session

std::optional<LanguageModelConfiguration> SpeechRecognizer::customLanguageModelForSession(const Locale& locale,
                                                                                           uint64_t session,
                                                                                           const std::string& logPrefix) {
  const RecognitionSession* s = current(session);
  if (engine_ == SpeechEngine::dual && s && s->dualDisableCLMOnRetry) {
    log(logPrefix + ": CLM disabled for dual recovery retry session");
    return std::nullopt;
  }
  if (s && s->clmWarmupDeferred) {
    log(logPrefix + ": CLM warmup deferred for session; running without custom language model");
    return std::nullopt;
  }
  const auto& state = languageModelManager_->state();
  if (state.kind != CustomLanguageModelManager::State::Kind::ready) return std::nullopt;
  if (state.localeIdentifier == normalizedLocale(locale).identifier()) return state.configuration;
  log(logPrefix + ": skipping custom language model for locale " + locale.identifier() + " (locale mismatch)");
  return std::nullopt;
}

// Passive pre-capture comes with the pre-capture ring; until then an engine
// change asks for it and nothing happens.
void SpeechRecognizer::rearmPassivePreCapture() {}

}  // namespace vk
