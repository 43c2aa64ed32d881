/*
 * Measures how loud a captured buffer is and decides whether a session gets the custom language
 * model. measureBufferLevel reads the first channel in the buffer's own sample format and yields
 * RMS and peak on a scale where full level is about 1. processCaptureLevel turns that into a
 * speech decision, stamps the time of speech in the session's tap sink, where the auto-stop logic
 * reads it, and sends the level to the main queue for display.
 */
#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "platform/NumberFormat.h"
#include "recognition/RecognitionLocale.h"
#include "recognition/SpeechRecognizer.h"
#include "recognition/dual/DualPath.h"

namespace vk {

// MARK: capture level

namespace {
// Interleaved frames hold every channel: the first one is every stride-th sample.
template <typename Sample>
BufferLevel levelOf(const Sample* samples, uint32_t frames, size_t stride, double scale) {
  // Samples 0.6 and -0.8 give sqrt((0.36 + 0.64) / 2) = 0.71 as RMS and 0.8 as peak.
  double sum = 0;
  double peak = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = static_cast<double>(samples[i * stride]) * scale;
    sum += v * v;
    peak = std::max(peak, std::fabs(v));
  }
  return {static_cast<float>(std::sqrt(sum / frames)), static_cast<float>(peak)};
}
}  // namespace

BufferLevel measureBufferLevel(const PCMBuffer& buffer) {
  const uint32_t frames = buffer.frameLength();
  // levelOf divides by the frame count, so an empty buffer has to leave here.
  if (frames == 0) return {};
  const AudioFormat& format = buffer.format();
  // Interleaved stereo steps by 2 and reads samples 0, 2, 4; separate channels step by 1. A
  // channel count of 0 would give step 0 and read sample 0 over and over, hence the lower bound.
  const size_t stride = format.interleaved ? std::max<size_t>(1, format.channelCount) : 1;
  switch (format.commonFormat) {
    case PCMCommonFormat::float32:
      if (auto data = buffer.floatChannelData(0)) return levelOf(data, frames, stride, 1.0);
      break;
    case PCMCommonFormat::int16:
      if (auto data = buffer.int16ChannelData(0)) return levelOf(data, frames, stride, 1.0 / 32767.0);
      break;
    case PCMCommonFormat::int32:
      if (auto data = buffer.int32ChannelData(0)) return levelOf(data, frames, stride, 1.0 / 2147483648.0);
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
  // An RMS of 0.1 shows as 0.6, and anything from about 0.167 up fills the meter.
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
  // s is null when the session is no longer current, and both session checks are then skipped.
  if (engine_ == SpeechEngine::dual && s && s->dual() && s->dual()->customLanguageModelDisabled()) {
    log(logPrefix + ": CLM disabled for dual recovery retry session");
    return std::nullopt;
  }
  if (s && s->clmWarmupDeferred()) {
    log(logPrefix + ": CLM warmup deferred for session; running without custom language model");
    return std::nullopt;
  }
  const auto& state = languageModelManager_->state();
  if (state.kind != CustomLanguageModel::State::Kind::ready) return std::nullopt;
  if (state.localeIdentifier == normalizedLocale(locale).identifier()) return state.configuration;
  log(logPrefix + ": skipping custom language model for locale " + locale.identifier() + " (locale mismatch)");
  return std::nullopt;
}

}  // namespace vk
