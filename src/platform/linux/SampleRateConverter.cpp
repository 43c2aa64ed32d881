/*
 * Converts PCM audio from one format to another, resampling with libsamplerate only when the two
 * rates differ. The factory checks the formats and creates the resampler state, which the
 * converter then owns. A convert call pulls floats through takeInput, copies or resamples them and
 * stores them in the output. Filter history and unused input carry over between calls, so the
 * blocks of a stream must pass through the same converter in order.
 */
#include "platform/linux/SampleRateConverter.h"

#include <samplerate.h>

#include <algorithm>
#include <vector>

#include "platform/SystemError.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "libsamplerate";

class SampleRateConverter : public AudioConverter {
 public:
  SampleRateConverter(const AudioFormat& from, const AudioFormat& to, SRC_STATE* state)
      : from_(from), to_(to), state_(state) {}
  ~SampleRateConverter() override {
    if (state_) src_delete(state_);
  }
  // A copy would delete the same state_ a second time.
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }

  // Both parts of the carried-over stream go together: input held back in pending_ and the
  // resampler's filter history.
  void reset() override {
    pending_.clear();
    if (state_) src_reset(state_);
  }

  void convert(PCMBuffer& output, const InputBlock& input) override {
    // Samples are counted in the output's channels from here on, as is the resampler state: 960
    // floats in stereo are 480 frames.
    const uint32_t channels = to_.channelCount;
    bool ended = true;
    std::vector<float> in = takeInput(output.frameCapacity(), input, errorDomain, &ended);
    const size_t capacity = output.frameCapacity();
    std::vector<float> out;
    size_t produced = 0;
    if (!state_) {
      produced = std::min(in.size() / channels, capacity);
      out.assign(in.begin(), in.begin() + static_cast<long>(produced * channels));
    } else {
      // Input that a full output left over comes first in the next call.
      if (!pending_.empty()) {
        in.insert(in.begin(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      produced = resample(in, capacity, ended, out);
    }
    output.setFrameLength(static_cast<uint32_t>(produced));
    storeInterleavedFloats(out, produced, channels, output);
  }

 private:
  // The resampler keeps its filter history while the stream goes on; the end
  // of the stream flushes it and starts the next stream afresh.
  size_t resample(const std::vector<float>& in, size_t capacity, bool ended, std::vector<float>& out) {
    const uint32_t channels = to_.channelCount;
    const size_t inFrames = in.size() / channels;
    const float nothing[8] = {};
    out.resize(capacity * channels);
    SRC_DATA data{};
    // Output rate over input rate: from 48000 to 16000 it is 1/3, so 480 frames in give about 160
    // out.
    data.src_ratio = to_.sampleRate / from_.sampleRate;
    data.end_of_input = ended ? 1 : 0;
    size_t used = 0, produced = 0;
    // One src_process call may take or yield only part, so this repeats until the output is full
    // or a call moves nothing. At the end of the stream it goes on after the input is used up, to
    // draw out the filter's tail.
    while (produced < capacity) {
      data.data_in = used < inFrames ? in.data() + used * channels : nothing;
      data.input_frames = static_cast<long>(inFrames - used);
      data.data_out = out.data() + produced * channels;
      data.output_frames = static_cast<long>(capacity - produced);
      if (int error = src_process(state_, &data)) throw SystemError(errorDomain, error, src_strerror(error));
      used += static_cast<size_t>(data.input_frames_used);
      produced += static_cast<size_t>(data.output_frames_gen);
      if (data.output_frames_gen == 0 && data.input_frames_used == 0) break;
    }
    if (ended)
      src_reset(state_);
    else if (used < inFrames)
      pending_.assign(in.begin() + static_cast<long>(used * channels), in.end());
    return produced;
  }

  AudioFormat from_, to_;
  SRC_STATE* state_;  // none when the rates are equal
  std::vector<float> pending_;
};

}  // namespace

std::unique_ptr<AudioConverter> SampleRateConverterFactory::makeConverter(const AudioFormat& from,
                                                                          const AudioFormat& to) {
  // Null tells the caller that this conversion cannot be made.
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
