#pragma once

#include <memory>

#include "platform/AudioConverter.h"

namespace vk::linux_backend {

// Audio conversion with libsamplerate: any of our PCM sample formats in or out,
// interleaved or not, channels mapped as AudioConverter says, and the rate
// changed by a sinc resampler when the two rates differ.
class SampleRateConverterFactory : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override;
};

}  // namespace vk::linux_backend
