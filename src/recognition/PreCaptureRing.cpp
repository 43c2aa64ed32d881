/*
 * Keeps recent microphone audio so that a session can begin with what was said just before it. Tap
 * buffers are resampled and appended to a bounded ring; at the start of a session a seed is chosen
 * from the newest part by trying rules from strict to lenient. The ring assumes its samples are
 * already at the pre-capture rate and does not check. Every ring method takes the same lock, while
 * the seed rules are pure functions over a span. The file also supplies faint noise as a preroll.
 */
#include "recognition/PreCaptureRing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

namespace vk {

const char* rawName(PreCaptureSeedStrategy strategy) {
  switch (strategy) {
    case PreCaptureSeedStrategy::unavailable: return "unavailable";
    case PreCaptureSeedStrategy::anchored: return "anchored";
    case PreCaptureSeedStrategy::hotkeyRelaxed: return "hotkeyRelaxed";
    case PreCaptureSeedStrategy::hotkeyBuffered: return "hotkeyBuffered";
  }
  return "unavailable";
}

// MARK: resampling

TapResampler TapResampler::forFormat(const AudioFormat& format, std::shared_ptr<AudioConverterFactory> converters) {
  // The mode is only a label with a 1 Hz tolerance; `resample` never reads it.
  TapResampler r;
  r.mode = format.channelCount == 1 && std::fabs(format.sampleRate - 48000.0) <= 1.0 ? ResampleMode::decimateBy3
                                                                                      : ResampleMode::other;
  if (converters) r.converter_ = std::make_shared<BufferConverter>(std::move(converters));
  return r;
}

std::vector<float> TapResampler::resample(const PCMBuffer& buffer) {
  if (!converter_ || !buffer.floatChannelData(0) || buffer.frameLength() <= 1) return {};
  try {
    auto converted = converter_->convert(buffer, AudioFormat::float32(pre_capture::sampleRate, 1));
    const float* samples = converted->floatChannelData(0);
    return samples ? std::vector<float>(samples, samples + converted->frameLength()) : std::vector<float>{};
  } catch (const SystemError&) {
    // A buffer that cannot be converted is a gap in the ring, as one that never came.
    return {};
  }
}

// MARK: seed strategies

namespace {

// Truncates toward zero, so durations become whole sample counts.
int64_t whole(double value) { return static_cast<int64_t>(value); }

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

// At 16 kHz the windows are 320 samples, moved on by 160. With a reference level of 0.03 a window
// counts as speech from an RMS of about 0.0135; the 0.012 floor takes over for lower references.
std::vector<float> anchoredSeed(std::span<const float> samples, double sampleRate, float referenceLevel) {
  if (samples.empty()) return {};
  const int64_t twentyMs = whole(0.02 * sampleRate);
  const size_t window = static_cast<size_t>(std::max<int64_t>(96, twentyMs));
  // Windows overlap by about half. The fixed 48 for very low rates also keeps the hop above zero,
  // without which the scan would never end.
  const size_t hop = static_cast<size_t>(twentyMs < 96 ? 48 : twentyMs / 2);
  const double threshold = std::max(0.45 * static_cast<double>(referenceLevel), 0.012);
  if (samples.size() < window) return {};
  std::optional<size_t> firstSpeech;
  int speechWindows = 0;
  for (size_t start = 0; start + window <= samples.size(); start += hop) {
    if (rms(samples.subspan(start, window)) < threshold) continue;
    ++speechWindows;
    if (!firstSpeech) firstSpeech = start;
  }
  if (!firstSpeech) return {};
  const int64_t leadIn = whole(0.6 * sampleRate);
  // At 16 kHz the lead-in is 9600 samples: speech at 12000 starts the seed at 2400, speech at 5000
  // starts it at 0.
  const size_t from = static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(*firstSpeech) - leadIn));
  const size_t length = samples.size() - from;
  // The lead-in is longer than this minimum, so only an input that is itself under 0.22 s fails
  // here.
  if (static_cast<int64_t>(length) < whole(0.22 * sampleRate)) return {};
  // One or two loud windows are a click, not speech.
  if (speechWindows < 3) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()};
}

std::vector<float> hotkeyRelaxedSeed(std::span<const float> samples, double sampleRate, float referenceLevel) {
  if (samples.empty()) return {};
  const size_t minimum = static_cast<size_t>(std::max<int64_t>(1, whole(0.08 * sampleRate)));
  if (samples.size() < minimum) return {};
  // The level is averaged over the whole span, so a brief sound in a long quiet window may fall
  // short. With a reference of 0.03 the limit is about 0.009.
  if (rms(samples) < std::max(0.3 * static_cast<double>(referenceLevel), 0.008)) return {};
  return {samples.begin(), samples.end()};
}

std::vector<float> hotkeyBufferedSeed(std::span<const float> samples, double sampleRate, float referenceLevel) {
  if (samples.empty()) return {};
  const size_t newest = static_cast<size_t>(std::max<int64_t>(1, whole(0.8 * sampleRate)));
  const auto taken = samples.last(std::min(newest, samples.size()));
  const size_t minimum = static_cast<size_t>(std::max<int64_t>(1, whole(0.12 * sampleRate)));
  if (taken.size() < minimum) return {};
  float peak = 0;
  for (float s : taken) peak = std::max(peak, std::fabs(s));
  // A single sample can meet this limit, about 0.0045 for a reference of 0.03, which makes it the
  // most lenient rule for short sounds.
  if (static_cast<double>(peak) < std::max(0.15 * static_cast<double>(referenceLevel), 0.004)) return {};
  return {taken.begin(), taken.end()};
}

std::shared_ptr<PCMBuffer> makeSeedBuffer(std::span<const float> samples) {
  if (samples.empty()) return nullptr;
  auto buffer = PCMBuffer::make(AudioFormat::float32(pre_capture::sampleRate, 1), static_cast<uint32_t>(samples.size()));
  if (!buffer) return nullptr;
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return buffer;
}

std::vector<float> startupPreroll(double sampleRate) {
  // Written as a negation so that NaN is turned away too.
  if (!(sampleRate > 0)) return {};
  const size_t count = static_cast<size_t>(std::max(1.0, std::round(0.5 * sampleRate)));
  // Each thread has its own generator, so concurrent calls share no state and need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> noise(count);
  for (float& v : noise) v = static_cast<float>(unit(generator) * 0.002 - 0.001);
  return noise;
}

// MARK: the ring

void PreCaptureRing::append(std::span<const float> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(lock_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  // Drops the oldest samples after inserting: 31000 held plus 1600 new makes 32600, so 600 go. A
  // span longer than the capacity keeps only its own newest part.
  if (samples_.size() > pre_capture::ringCapacity)
    samples_.erase(samples_.begin(),
                   samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - pre_capture::ringCapacity));
}

void PreCaptureRing::clear() {
  std::lock_guard lock(lock_);
  samples_.clear();
}

size_t PreCaptureRing::size() const {
  std::lock_guard lock(lock_);
  return samples_.size();
}

// Returns a copy, so the caller can read it without the lock while the tap goes on appending.
std::vector<float> PreCaptureRing::samples() const {
  std::lock_guard lock(lock_);
  return samples_;
}

// The lock is held throughout because the window is a view into the ring's storage, which an
// append could move. The chosen seed is a copy and outlives the lock.
PreCaptureSeed PreCaptureRing::selectSeed(bool hotkeyPrimed) const {
  std::lock_guard lock(lock_);
  if (samples_.empty()) return {};
  const std::span<const float> window =
      std::span<const float>(samples_).last(std::min(pre_capture::seedWindow, samples_.size()));
  const double rate = pre_capture::sampleRate;
  const float reference = pre_capture::seedReferenceLevel;
  if (auto seed = anchoredSeed(window, rate, reference); !seed.empty())
    return {std::move(seed), PreCaptureSeedStrategy::anchored};
  if (!hotkeyPrimed) return {};
  if (auto seed = hotkeyRelaxedSeed(window, rate, reference); !seed.empty())
    return {std::move(seed), PreCaptureSeedStrategy::hotkeyRelaxed};
  if (auto seed = hotkeyBufferedSeed(window, rate, reference); !seed.empty())
    return {std::move(seed), PreCaptureSeedStrategy::hotkeyBuffered};
  return {};
}

}  // namespace vk
