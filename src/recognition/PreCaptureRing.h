#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/AudioConverter.h"
#include "recognition/BufferConverter.h"

namespace vk {

// Which rule produced a pre-capture seed; `unavailable` goes with an empty seed.
enum class PreCaptureSeedStrategy { unavailable, anchored, hotkeyRelaxed, hotkeyBuffered };
const char* rawName(PreCaptureSeedStrategy strategy);

struct PreCaptureSeed {
  std::vector<float> samples;
  PreCaptureSeedStrategy strategy = PreCaptureSeedStrategy::unavailable;
};

namespace pre_capture {
constexpr double sampleRate = 16000;
constexpr size_t ringCapacity = 32000;  // 2.0 s
constexpr size_t seedWindow = 24000;    // the newest 1.5 s
constexpr float seedReferenceLevel = 0.03f;
constexpr double holdReleaseGrace = 0.3;
}  // namespace pre_capture

// The class of a tap's input format that the Local AI start-up log names:
// 48 kHz mono, or anything else.
enum class ResampleMode { decimateBy3, other };

// How a tap brings its input to 16 kHz mono: the first channel, through one
// band-limited converter of the platform that runs on from buffer to buffer
// (its filter history carried over), so that nothing above 8 kHz folds into
// the band a decoder hears. Copies share the converter: only the tap's own
// thread calls `resample`.
class TapResampler {
 public:
  ResampleMode mode = ResampleMode::other;

  // Without converters it only tells the format's class and resamples nothing.
  static TapResampler forFormat(const AudioFormat& format,
                                std::shared_ptr<AudioConverterFactory> converters = nullptr);
  // 16 kHz mono samples of one buffer; empty without float samples, with one
  // frame or fewer, or when the conversion fails.
  std::vector<float> resample(const PCMBuffer& buffer);

 private:
  std::shared_ptr<BufferConverter> converter_;
};

// The three seed strategies over a window of samples; each gives the seed or nothing.
// Speech windows with a 0.6 s lead-in.
std::vector<float> anchoredSeed(std::span<const float> samples, double sampleRate, float referenceLevel);
// The whole window when it is quiet but not silent.
std::vector<float> hotkeyRelaxedSeed(std::span<const float> samples, double sampleRate, float referenceLevel);
// The newest 0.8 s when it holds a recent peak.
std::vector<float> hotkeyBufferedSeed(std::span<const float> samples, double sampleRate, float referenceLevel);

// A seed as one 16 kHz mono float buffer, for recognisers that take buffers;
// none for an empty seed.
std::shared_ptr<PCMBuffer> makeSeedBuffer(std::span<const float> samples);

// Half a second of faint noise (below 0.001) that the Local AI engine hears
// before its audio; empty for a rate that is not positive.
std::vector<float> startupPreroll(double sampleRate);

// The newest two seconds of microphone audio before a session, at 16 kHz.
// The tap appends on the audio thread; the main thread clears it and selects
// seeds. One lock guards the samples, held only for short, bounded work.
class PreCaptureRing {
 public:
  // Appends and trims to the newest `ringCapacity` samples; an empty span is ignored.
  void append(std::span<const float> samples);
  void clear();
  size_t size() const;
  std::vector<float> samples() const;
  // A seed from the newest 1.5 s: anchored first; the relaxed and buffered
  // rules only for a hold of the trigger key. The ring stays as it is.
  PreCaptureSeed selectSeed(bool hotkeyPrimed) const;

 private:
  mutable std::mutex lock_;
  std::vector<float> samples_;  // guarded by lock_
};

}  // namespace vk
