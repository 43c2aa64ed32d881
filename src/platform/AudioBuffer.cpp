#include "platform/AudioBuffer.h"

#include <algorithm>

namespace vk {

namespace {
// No single data buffer of ours needs more than this; larger requests are bugs
// or hostile sizes, and fail like an allocation failure would.
constexpr size_t maxBufferBytes = size_t{256} << 20;
}  // namespace

const char* commonFormatName(PCMCommonFormat format) {
  switch (format) {
    case PCMCommonFormat::float32: return "pcmFormatFloat32";
    case PCMCommonFormat::float64: return "pcmFormatFloat64";
    case PCMCommonFormat::int16: return "pcmFormatInt16";
    case PCMCommonFormat::int32: return "pcmFormatInt32";
    case PCMCommonFormat::other: break;
  }
  return "otherFormat";
}

bool AudioFormat::isValidPCM() const {
  return commonFormat != PCMCommonFormat::other && sampleRate > 0 && channelCount >= 1;
}

size_t AudioFormat::bytesPerSample() const {
  switch (commonFormat) {
    case PCMCommonFormat::float32: return 4;
    case PCMCommonFormat::float64: return 8;
    case PCMCommonFormat::int16: return 2;
    case PCMCommonFormat::int32: return 4;
    case PCMCommonFormat::other: break;
  }
  return 0;
}

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (!format.isValidPCM() || frameCapacity == 0 || format.channelCount > 64) return nullptr;
  if (static_cast<size_t>(frameCapacity) > maxBufferBytes / format.bytesPerFramePerBuffer()) return nullptr;
  return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  size_t bytes = static_cast<size_t>(frameCapacity) * format.bytesPerFramePerBuffer();
  data_.assign(format.bufferCount(), std::vector<std::byte>(bytes));
  byteSizes_.assign(format.bufferCount(), 0);
}

void PCMBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
  size_t bytes = static_cast<size_t>(frameLength_) * format_.bytesPerFramePerBuffer();
  std::fill(byteSizes_.begin(), byteSizes_.end(), bytes);
}

void PCMBuffer::setBufferByteSize(size_t index, size_t bytes) {
  if (index < byteSizes_.size()) byteSizes_[index] = std::min(bytes, data_[index].size());
}

}  // namespace vk
