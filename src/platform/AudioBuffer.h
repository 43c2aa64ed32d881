#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vk {

// How the samples of an audio format are stored.
enum class PCMCommonFormat { other, float32, float64, int16, int32 };

// The platform's name of a common format ("pcmFormatFloat32", ...), as event lines print it.
const char* commonFormatName(PCMCommonFormat format);

struct AudioFormat {
  PCMCommonFormat commonFormat = PCMCommonFormat::float32;
  double sampleRate = 0;
  uint32_t channelCount = 0;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;

  static AudioFormat float32(double sampleRate, uint32_t channels, bool interleaved = false) {
    return {PCMCommonFormat::float32, sampleRate, channels, interleaved};
  }
  static AudioFormat int16(double sampleRate, uint32_t channels, bool interleaved = true) {
    return {PCMCommonFormat::int16, sampleRate, channels, interleaved};
  }

  // A linear PCM format a buffer can be made in.
  bool isValidPCM() const;
  size_t bytesPerSample() const;
  // One buffer per channel when deinterleaved, one buffer in all when interleaved.
  size_t bufferCount() const { return interleaved ? 1 : channelCount; }
  size_t bytesPerFramePerBuffer() const { return bytesPerSample() * (interleaved ? channelCount : 1); }
};

// A buffer of PCM audio: a format, a capacity and a length in frames, and the
// list of its data buffers, each with a byte size of its own. A reference type
// like the platform's: the audio engine hands out buffers it may reuse, so
// whoever keeps one makes a copy.
class PCMBuffer {
 public:
  // None when the format is not linear PCM, the capacity is 0, or the storage
  // would be unreasonably large.
  static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity; every data buffer's byte size follows the length.
  void setFrameLength(uint32_t frames);

  size_t bufferCount() const { return data_.size(); }
  std::byte* bufferData(size_t index) { return index < data_.size() ? data_[index].data() : nullptr; }
  const std::byte* bufferData(size_t index) const { return index < data_.size() ? data_[index].data() : nullptr; }
  size_t bufferByteSize(size_t index) const { return index < byteSizes_.size() ? byteSizes_[index] : 0; }
  // Clamped to the buffer's storage.
  void setBufferByteSize(size_t index, size_t bytes);

  // Typed access to one channel of a deinterleaved buffer (or, interleaved, to
  // the one data buffer with index 0); null when the common format differs.
  float* floatChannelData(size_t channel) { return typed<float>(PCMCommonFormat::float32, channel); }
  const float* floatChannelData(size_t channel) const { return typedConst<float>(PCMCommonFormat::float32, channel); }
  int16_t* int16ChannelData(size_t channel) { return typed<int16_t>(PCMCommonFormat::int16, channel); }
  const int16_t* int16ChannelData(size_t channel) const { return typedConst<int16_t>(PCMCommonFormat::int16, channel); }
  int32_t* int32ChannelData(size_t channel) { return typed<int32_t>(PCMCommonFormat::int32, channel); }
  const int32_t* int32ChannelData(size_t channel) const { return typedConst<int32_t>(PCMCommonFormat::int32, channel); }
  double* doubleChannelData(size_t channel) { return typed<double>(PCMCommonFormat::float64, channel); }
  const double* doubleChannelData(size_t channel) const { return typedConst<double>(PCMCommonFormat::float64, channel); }

 private:
  PCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

  template <typename T>
  T* typed(PCMCommonFormat wanted, size_t channel) {
    if (format_.commonFormat != wanted || channel >= data_.size()) return nullptr;
    return reinterpret_cast<T*>(data_[channel].data());
  }
  template <typename T>
  const T* typedConst(PCMCommonFormat wanted, size_t channel) const {
    if (format_.commonFormat != wanted || channel >= data_.size()) return nullptr;
    return reinterpret_cast<const T*>(data_[channel].data());
  }

  AudioFormat format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  std::vector<std::vector<std::byte>> data_;
  std::vector<size_t> byteSizes_;
};

using PCMBufferPtr = std::shared_ptr<PCMBuffer>;

// Appends a buffer's filled frames to `out` as interleaved floats in [-1, 1]
// with `channels` channels: extra input channels are dropped, missing ones
// repeat the last input channel. What every converter works on.
void appendInterleavedFloats(const PCMBuffer& buffer, uint32_t channels, std::vector<float>& out);
// Writes `frames` interleaved float frames into `output` in its own format,
// clipping what integer samples cannot hold; sets nothing else.
void storeInterleavedFloats(const std::vector<float>& samples, size_t frames, uint32_t channels, PCMBuffer& output);

}  // namespace vk
