/*
 * Copies PCM buffers and converts them to a target format. When the formats match, convert returns
 * a plain copy; otherwise it reuses or makes a converter, sizes the output from the ratio of the
 * rates and lets the converter pull the input through a callback. The converter lives on between
 * calls, so buffers must arrive in stream order.
 */
#include "recognition/BufferConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vk {

std::shared_ptr<PCMBuffer> copyPCMBuffer(const PCMBuffer& source) {
  auto copy = PCMBuffer::make(source.format(), source.frameLength());
  if (!copy) throw SystemError(buffer_error::domain, buffer_error::couldNotCopyInputBuffer, "Could not copy input buffer");
  copy->setFrameLength(source.frameLength());
  size_t count = std::min(source.bufferCount(), copy->bufferCount());
  for (size_t i = 0; i < count; ++i) {
    if (!source.bufferData(i) || !copy->bufferData(i)) continue;
    // The smaller of the two sizes keeps memcpy inside both buffers.
    size_t bytes = std::min(source.bufferByteSize(i), copy->bufferByteSize(i));
    std::memcpy(copy->bufferData(i), source.bufferData(i), bytes);
    copy->setBufferByteSize(i, bytes);
  }
  return copy;
}

std::shared_ptr<PCMBuffer> BufferConverter::convert(const PCMBuffer& buffer, const AudioFormat& format) {
  if (buffer.format() == format) return copyPCMBuffer(buffer);

  bool reusable = converter_ && converter_->inputFormat() == buffer.format() && converter_->outputFormat() == format;
  // A change of format drops the old converter together with whatever it still held.
  if (!reusable) converter_ = factory_ ? factory_->makeConverter(buffer.format(), format) : nullptr;
  if (!converter_)
    throw SystemError(buffer_error::domain, buffer_error::couldNotCreateConverter, "Could not create audio converter");

  // A capacity the frame count cannot hold is refused like a failed allocation
  // rather than wrapped round.
  double wanted = std::ceil(format.sampleRate / buffer.format().sampleRate * buffer.frameLength());
  // For example, 1024 frames from 48000 Hz to 16000 Hz give 341.33, rounded up to 342.
  std::shared_ptr<PCMBuffer> output;
  if (std::isfinite(wanted) && wanted <= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    output = PCMBuffer::make(format, wanted < 1 ? 1 : static_cast<uint32_t>(wanted));
  if (!output)
    throw SystemError(buffer_error::domain, buffer_error::couldNotCreateOutputBuffer, "Could not create output buffer");
  output->setFrameLength(output->frameCapacity());

  std::shared_ptr<const PCMBuffer> input = copyPCMBuffer(buffer);
  bool handedOver = false;
  // The stream goes on in the next buffer: a resampler that started afresh
  // with every buffer would cut the signal at each buffer's edges.
  converter_->convert(*output, [&](uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
    // The converter may ask again within one call; the flag keeps the same samples from being fed
    // twice.
    if (handedOver) {
      status = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    handedOver = true;
    status = ConverterInputStatus::haveData;
    return input;
  });
  return output;
}

}  // namespace vk
