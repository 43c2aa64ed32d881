#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AudioBuffer.h"

namespace vk {

// What a converter's input routine says about the buffer it hands over.
// `noDataNow` pauses a stream that goes on: the converter keeps what it holds
// (a resampler's filter history) for the next call. `endOfStream` flushes it.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };

// Converts PCM audio between formats: sample rate, sample format, interleaving
// and channel count (extra input channels are dropped, missing ones repeat the
// last input channel). One converter serves one pair of formats.
class AudioConverter {
 public:
  // Asked for input until it answers noDataNow or endOfStream; the buffer is
  // used only when the status is haveData.
  using InputBlock = std::function<std::shared_ptr<const PCMBuffer>(uint32_t framesWanted, ConverterInputStatus& status)>;

  virtual ~AudioConverter() = default;
  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;
  // Drops whatever earlier conversions left inside.
  virtual void reset() = 0;
  // Fills `output` from the input routine, up to its capacity, and sets its
  // frame length to the frames produced. Throws SystemError on failure.
  virtual void convert(PCMBuffer& output, const InputBlock& input) = 0;

 protected:
  // Asks the input routine until it has nothing more and returns what it gave
  // as interleaved floats with the output's channel count; `ended` tells
  // whether the routine ended the stream. Throws SystemError (in
  // `errorDomain`) for a buffer of another format than the input's.
  std::vector<float> takeInput(uint32_t framesWanted, const InputBlock& input, const char* errorDomain,
                               bool* ended = nullptr) const;
};

class AudioConverterFactory {
 public:
  virtual ~AudioConverterFactory() = default;
  // None when the pair of formats cannot be converted.
  virtual std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) = 0;
};

}  // namespace vk
