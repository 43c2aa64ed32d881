/*
 * Allocates PCM buffers and translates their samples to and from interleaved floats, the common
 * form in which audio is converted. PCMBuffer::make() checks the format and size before the
 * constructor allocates one byte vector per data buffer. appendInterleavedFloats() reads each data
 * buffer through floatsOf() and then weaves the channels together; storeInterleavedFloats() takes
 * them apart again and narrows integer samples through clippedInteger(). Both directions use the
 * same scale, 32768 for int16 and 2147483648 for int32, so levels survive a round trip.
 */
#include "platform/AudioBuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
  // Dividing the limit avoids a product that could overflow, and the divisor cannot be zero once
  // isValidPCM() has passed. The limit holds for each data buffer: deinterleaved float32 allows
  // 268435456 / 4 = 67108864 frames per channel.
  if (static_cast<size_t>(frameCapacity) > maxBufferBytes / format.bytesPerFramePerBuffer()) return nullptr;
  return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  size_t bytes = static_cast<size_t>(frameCapacity) * format.bytesPerFramePerBuffer();
  // The storage starts zeroed, but frame length and byte sizes start at 0, so a new buffer counts
  // as empty until setFrameLength() is called.
  data_.assign(format.bufferCount(), std::vector<std::byte>(bytes));
  byteSizes_.assign(format.bufferCount(), 0);
}

void PCMBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
  // For 512 frames of stereo int16 this gives 2048 bytes in the one interleaved buffer, or 1024 in
  // each of two deinterleaved ones.
  size_t bytes = static_cast<size_t>(frameLength_) * format_.bytesPerFramePerBuffer();
  std::fill(byteSizes_.begin(), byteSizes_.end(), bytes);
}

void PCMBuffer::setBufferByteSize(size_t index, size_t bytes) {
  // An index out of range is ignored, and the frame length stays as it was.
  if (index < byteSizes_.size()) byteSizes_[index] = std::min(bytes, data_[index].size());
}

namespace {

// The samples of one data buffer as floats, scaled as libsamplerate scales them.
std::vector<float> floatsOf(const PCMBuffer& buffer, size_t index, size_t count) {
  // `count` is in samples, not frames, and must fit the data buffer's storage.
  std::vector<float> out(count);
  switch (buffer.format().commonFormat) {
    case PCMCommonFormat::float32: std::copy_n(buffer.floatChannelData(index), count, out.begin()); break;
    case PCMCommonFormat::float64: {
      const double* d = buffer.doubleChannelData(index);
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(d[i]);
      break;
    }
    case PCMCommonFormat::int16: {
      const int16_t* d = buffer.int16ChannelData(index);
      // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(d[i]) / 32768.0f;
      break;
    }
    case PCMCommonFormat::int32: {
      const int32_t* d = buffer.int32ChannelData(index);
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<double>(d[i]) / 2147483648.0);
      break;
    }
    case PCMCommonFormat::other: break;
  }
  return out;
}

template <typename T>
T clippedInteger(float sample, double scale) {
  const double scaled = static_cast<double>(sample) * scale;
  // The limits are tested before rounding because converting an out-of-range value to T would not
  // clip it. For int16, 1.0 scales to 32768 and becomes 32767, while 0.5 becomes 16384.
  if (scaled >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (scaled <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(std::lrint(scaled));
}

}  // namespace

void appendInterleavedFloats(const PCMBuffer& buffer, uint32_t channels, std::vector<float>& out) {
  const AudioFormat& f = buffer.format();
  const size_t frames = buffer.frameLength();
  const size_t inChannels = f.channelCount;
  if (frames == 0 || inChannels == 0 || channels == 0) return;
  std::vector<std::vector<float>> data;
  // An interleaved buffer holds all channels in data[0], hence the larger count; otherwise data[c]
  // is one channel.
  for (size_t b = 0; b < buffer.bufferCount(); ++b) data.push_back(floatsOf(buffer, b, frames * (f.interleaved ? inChannels : 1)));
  // Earlier contents of `out` are kept, so repeated calls build one continuous run of frames.
  const size_t start = out.size();
  out.resize(start + frames * channels);
  for (size_t c = 0; c < channels; ++c) {
    // With mono input and stereo output, both channels read source 0. With stereo input and mono
    // output, only the first channel is read and nothing is mixed.
    const size_t source = std::min<size_t>(c, inChannels - 1);
    for (size_t i = 0; i < frames; ++i)
      out[start + i * channels + c] = f.interleaved ? data[0][i * inChannels + source] : data[source][i];
  }
}

// `samples` must hold at least frames * channels values, `output` must have room for `frames`, and
// `channels` must match its channel count. The caller sets the frame length.
void storeInterleavedFloats(const std::vector<float>& samples, size_t frames, uint32_t channels, PCMBuffer& output) {
  const AudioFormat& f = output.format();
  for (size_t b = 0; b < output.bufferCount(); ++b) {
    // The samples of this data buffer, in its own order.
    std::vector<float> plane;
    if (f.interleaved) {
      plane.assign(samples.begin(), samples.begin() + static_cast<long>(frames * channels));
    } else {
      plane.resize(frames);
      // For stereo, buffer 1 takes samples 1, 3, 5 and so on.
      for (size_t i = 0; i < frames; ++i) plane[i] = samples[i * channels + b];
    }
    switch (f.commonFormat) {
      case PCMCommonFormat::float32: std::copy(plane.begin(), plane.end(), output.floatChannelData(b)); break;
      case PCMCommonFormat::float64: std::copy(plane.begin(), plane.end(), output.doubleChannelData(b)); break;
      case PCMCommonFormat::int16:
        for (size_t i = 0; i < plane.size(); ++i) output.int16ChannelData(b)[i] = clippedInteger<int16_t>(plane[i], 32768.0);
        break;
      case PCMCommonFormat::int32:
        for (size_t i = 0; i < plane.size(); ++i)
          output.int32ChannelData(b)[i] = clippedInteger<int32_t>(plane[i], 2147483648.0);
        break;
      case PCMCommonFormat::other: break;
    }
  }
}

}  // namespace vk
