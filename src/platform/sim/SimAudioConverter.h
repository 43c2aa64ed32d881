#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/AudioConverter.h"

namespace vk::sim {

// Converts between any of our PCM formats with linear interpolation between
// neighbouring samples: enough for tests, which check lengths, formats and
// that a tone survives, never the quality of a resampler.
class LinearAudioConverterFactory : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
  // Converters made so far; taps make them on their own threads.
  size_t madeCount() const { return made_.load(); }

 private:
  std::atomic<size_t> made_{0};
};

}  // namespace vk::sim
