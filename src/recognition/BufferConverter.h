#pragma once

#include <memory>

#include "platform/AudioBuffer.h"
#include "platform/AudioConverter.h"
#include "platform/SystemError.h"

namespace vk {

// Errors of the two routines below, in the application's error domain.
namespace buffer_error {
constexpr const char* domain = "com.vantrelkesto.VantrelKesto";
constexpr long couldNotCreateConverter = -1;     // "Could not create audio converter"
constexpr long couldNotCreateOutputBuffer = -2;  // "Could not create output buffer"
constexpr long couldNotCopyInputBuffer = -3;     // "Could not copy input buffer"
}  // namespace buffer_error

// An independent copy of a PCM buffer: same format, frame length and samples.
// Throws SystemError -3 when the copy cannot be made (an empty buffer, for one).
std::shared_ptr<PCMBuffer> copyPCMBuffer(const PCMBuffer& source);

// Turns tap buffers into buffers of a target format, one buffer per call,
// keeping one converter while the formats stay the same. The buffers of one
// format are one stream: the converter carries what it holds (a resampler's
// filter history and look-ahead) into the next call, so each output buffer
// may be a few frames shorter or longer than its share. Not for two threads
// at once: each tap path uses its own from its one thread.
class BufferConverter {
 public:
  explicit BufferConverter(std::shared_ptr<AudioConverterFactory> factory) : factory_(std::move(factory)) {}
  virtual ~BufferConverter() = default;

  // Throws SystemError -1, -2, -3 or the converter's own error.
  virtual std::shared_ptr<PCMBuffer> convert(const PCMBuffer& buffer, const AudioFormat& format);

  // For inspection: the converter kept from the last conversion.
  const AudioConverter* converter() const { return converter_.get(); }

 private:
  std::shared_ptr<AudioConverterFactory> factory_;
  std::unique_ptr<AudioConverter> converter_;
};

}  // namespace vk
