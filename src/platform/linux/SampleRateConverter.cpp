#include "platform/linux/SampleRateConverter.h"

#include <samplerate.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/SystemError.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "libsamplerate";

// The samples of one data buffer as floats.
std::vector<float> floatsOf(const PCMBuffer& buffer, size_t index, size_t count) {
  std::vector<float> out(count);
  switch (buffer.format().commonFormat) {
    case PCMCommonFormat::float32: std::memcpy(out.data(), buffer.floatChannelData(index), count * sizeof(float)); break;
    case PCMCommonFormat::float64: {
      const double* d = buffer.doubleChannelData(index);
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(d[i]);
      break;
    }
    case PCMCommonFormat::int16: src_short_to_float_array(buffer.int16ChannelData(index), out.data(), static_cast<int>(count)); break;
    case PCMCommonFormat::int32: src_int_to_float_array(buffer.int32ChannelData(index), out.data(), static_cast<int>(count)); break;
    case PCMCommonFormat::other: break;
  }
  return out;
}

// Appends the buffer's frames to `out` as interleaved floats with `channels`
// channels: extra input channels are dropped, missing ones repeat the last.
void appendInterleaved(const PCMBuffer& buffer, uint32_t channels, std::vector<float>& out) {
  const AudioFormat& f = buffer.format();
  const size_t frames = buffer.frameLength();
  const size_t inChannels = f.channelCount;
  std::vector<std::vector<float>> data;
  for (size_t b = 0; b < buffer.bufferCount(); ++b) data.push_back(floatsOf(buffer, b, frames * (f.interleaved ? inChannels : 1)));
  size_t start = out.size();
  out.resize(start + frames * channels);
  for (size_t c = 0; c < channels; ++c) {
    size_t source = std::min<size_t>(c, inChannels - 1);
    for (size_t i = 0; i < frames; ++i)
      out[start + i * channels + c] = f.interleaved ? data[0][i * inChannels + source] : data[source][i];
  }
}

// Writes `frames` interleaved float frames into `output` in its own format.
void store(const std::vector<float>& samples, size_t frames, uint32_t channels, PCMBuffer& output) {
  const AudioFormat& f = output.format();
  for (size_t b = 0; b < output.bufferCount(); ++b) {
    // The samples of this data buffer, in its own order.
    std::vector<float> plane;
    if (f.interleaved) {
      plane.assign(samples.begin(), samples.begin() + static_cast<long>(frames * channels));
    } else {
      plane.resize(frames);
      for (size_t i = 0; i < frames; ++i) plane[i] = samples[i * channels + b];
    }
    int count = static_cast<int>(plane.size());
    switch (f.commonFormat) {
      case PCMCommonFormat::float32: std::memcpy(output.floatChannelData(b), plane.data(), plane.size() * sizeof(float)); break;
      case PCMCommonFormat::float64:
        std::copy(plane.begin(), plane.end(), output.doubleChannelData(b));
        break;
      case PCMCommonFormat::int16: src_float_to_short_array(plane.data(), output.int16ChannelData(b), count); break;
      case PCMCommonFormat::int32: src_float_to_int_array(plane.data(), output.int32ChannelData(b), count); break;
      case PCMCommonFormat::other: break;
    }
  }
}

class SampleRateConverter : public AudioConverter {
 public:
  SampleRateConverter(const AudioFormat& from, const AudioFormat& to, SRC_STATE* state)
      : from_(from), to_(to), state_(state) {}
  ~SampleRateConverter() override {
    if (state_) src_delete(state_);
  }
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }

  void reset() override {
    if (state_) src_reset(state_);
  }

  void convert(PCMBuffer& output, const InputBlock& input) override {
    const uint32_t channels = to_.channelCount;
    std::vector<float> in;
    for (;;) {
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      auto buffer = input(output.frameCapacity(), status);
      if (status == ConverterInputStatus::endOfStream || status == ConverterInputStatus::noDataNow) break;
      if (!buffer) continue;
      if (!(buffer->format() == from_))
        throw SystemError(errorDomain, -50, "input buffer does not have the converter's input format");
      appendInterleaved(*buffer, channels, in);
    }
    const size_t inFrames = in.size() / channels;
    const size_t capacity = output.frameCapacity();
    std::vector<float> out;
    size_t produced = 0;
    if (inFrames == 0) {
      produced = 0;
    } else if (!state_) {
      produced = std::min(inFrames, capacity);
      out.assign(in.begin(), in.begin() + static_cast<long>(produced * channels));
    } else {
      out.resize(capacity * channels);
      SRC_DATA data{};
      data.src_ratio = to_.sampleRate / from_.sampleRate;
      data.end_of_input = 1;
      size_t used = 0;
      while (produced < capacity) {
        data.data_in = in.data() + used * channels;
        data.input_frames = static_cast<long>(inFrames - used);
        data.data_out = out.data() + produced * channels;
        data.output_frames = static_cast<long>(capacity - produced);
        if (int error = src_process(state_, &data)) throw SystemError(errorDomain, error, src_strerror(error));
        used += static_cast<size_t>(data.input_frames_used);
        produced += static_cast<size_t>(data.output_frames_gen);
        if (data.output_frames_gen == 0 && data.input_frames_used == 0) break;
      }
    }
    output.setFrameLength(static_cast<uint32_t>(produced));
    store(out, produced, channels, output);
  }

 private:
  AudioFormat from_, to_;
  SRC_STATE* state_;  // none when the rates are equal
};

}  // namespace

std::unique_ptr<AudioConverter> SampleRateConverterFactory::makeConverter(const AudioFormat& from,
                                                                          const AudioFormat& to) {
  if (!from.isValidPCM() || !to.isValidPCM()) return nullptr;
  SRC_STATE* state = nullptr;
  if (from.sampleRate != to.sampleRate) {
    if (!src_is_valid_ratio(to.sampleRate / from.sampleRate)) return nullptr;
    int error = 0;
    state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(to.channelCount), &error);
    if (!state) return nullptr;
  }
  return std::make_unique<SampleRateConverter>(from, to, state);
}

}  // namespace vk::linux_backend
