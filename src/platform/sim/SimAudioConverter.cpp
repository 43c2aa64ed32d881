/*
 * Converts audio between sample rates and formats. Input arrives as interleaved floats with the
 * output's channel count, each output frame is blended from the two input frames around its
 * position, and the result is stored in the output's format.
 */
#include "platform/sim/SimAudioConverter.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace vk::sim {

namespace {

class LinearAudioConverter : public AudioConverter {
 public:
  LinearAudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }
  // Nothing to clear: each convert call starts again at position 0.
  void reset() override {}

  void convert(PCMBuffer& output, const InputBlock& input) override {
    const uint32_t channels = to_.channelCount;
    const std::vector<float> in = takeInput(output.frameCapacity(), input, "sim.converter");
    const size_t inFrames = in.size() / channels;
    const double step = from_.sampleRate / to_.sampleRate;
    // Rounded up so that a partial last step still yields a frame: 481 frames from 48000 to 16000
    // Hz have step 3 and give 161. Frames beyond the output's capacity are not produced.
    size_t produced = inFrames == 0 ? 0 : static_cast<size_t>(std::ceil(static_cast<double>(inFrames) / step));
    produced = std::min<size_t>(produced, output.frameCapacity());
    std::vector<float> out(produced * channels);
    for (size_t i = 0; i < produced; ++i) {
      const double at = static_cast<double>(i) * step;
      // Positions can pass the last input frame: 2 frames at step 0.5 are read at 0, 0.5, 1 and
      // 1.5, and the last repeats frame 1. With no input the loop does not run, so inFrames - 1
      // cannot wrap.
      const size_t left = std::min(static_cast<size_t>(at), inFrames - 1);
      const size_t right = std::min(left + 1, inFrames - 1);
      const float weight = static_cast<float>(at - static_cast<double>(left));
      for (size_t c = 0; c < channels; ++c)
        out[i * channels + c] = in[left * channels + c] * (1 - weight) + in[right * channels + c] * weight;
    }
    output.setFrameLength(static_cast<uint32_t>(produced));
    storeInterleavedFloats(out, produced, channels, output);
  }

 private:
  AudioFormat from_, to_;
};

}  // namespace

std::unique_ptr<AudioConverter> LinearAudioConverterFactory::makeConverter(const AudioFormat& from,
                                                                           const AudioFormat& to) {
  if (!from.isValidPCM() || !to.isValidPCM()) return nullptr;
  ++made_;
  return std::make_unique<LinearAudioConverter>(from, to);
}

}  // namespace vk::sim
