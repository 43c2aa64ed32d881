// The tap paths' conversions to 16 kHz on the desktop's own converter
// (libsamplerate), as the program runs them: a stream of 512-frame tap
// buffers from a microphone at 48 or 44.1 kHz.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "platform/linux/SampleRateConverter.h"
#include "recognition/BufferConverter.h"
#include "recognition/PreCaptureRing.h"

namespace vk {
namespace {

// A signal given by its phase at each frame, cut into tap buffers, every channel alike.
std::vector<std::shared_ptr<const PCMBuffer>> tapBuffers(const AudioFormat& format, double seconds,
                                                         const std::function<double(double)>& phaseAt) {
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const auto total = static_cast<uint32_t>(seconds * format.sampleRate);
  for (uint32_t start = 0; start < total; start += 512) {
    const uint32_t frames = std::min<uint32_t>(512, total - start);
    auto buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(phaseAt((start + i) / format.sampleRate)));
      for (uint32_t c = 0; c < format.channelCount; ++c) buffer->floatChannelData(c)[i] = v;
    }
    buffers.push_back(buffer);
  }
  return buffers;
}

std::function<double(double)> toneAt(double frequency) {
  return [frequency](double t) { return 2 * std::numbers::pi * frequency * t; };
}

// A sweep from `from` to `to` Hz over `seconds`.
std::function<double(double)> sweep(double from, double to, double seconds) {
  return [=](double t) { return 2 * std::numbers::pi * (from * t + (to - from) * t * t / (2 * seconds)); };
}

// The RMS of each window of `width` samples, leaving out the first `skip`.
std::vector<double> windowLevels(const std::vector<float>& samples, size_t width, size_t skip) {
  std::vector<double> levels;
  for (size_t start = skip; start + width <= samples.size(); start += width / 2) {
    double sum = 0;
    for (size_t i = start; i < start + width; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(width)));
  }
  return levels;
}

double rms(const std::vector<float>& samples, size_t skip) {
  double sum = 0;
  for (size_t i = skip; i < samples.size(); ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return samples.size() > skip ? std::sqrt(sum / static_cast<double>(samples.size() - skip)) : 0;
}

struct Road {
  const char* name;
  // The 16 kHz samples the road makes of the buffers.
  std::function<std::vector<float>(const std::vector<std::shared_ptr<const PCMBuffer>>&)> convert;
};

const Road roads[] = {
    {"pre-capture ring and Local AI tap",
     [](const std::vector<std::shared_ptr<const PCMBuffer>>& buffers) {
       auto resampler = TapResampler::forFormat(buffers.front()->format(),
                                                std::make_shared<linux_backend::SampleRateConverterFactory>());
       std::vector<float> out;
       for (const auto& b : buffers) {
         auto part = resampler.resample(*b);
         out.insert(out.end(), part.begin(), part.end());
       }
       return out;
     }},
    {"analyzer's buffer converter",
     [](const std::vector<std::shared_ptr<const PCMBuffer>>& buffers) {
       BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
       std::vector<float> out;
       for (const auto& b : buffers) {
         auto converted = converter.convert(*b, AudioFormat::int16(16000, 1));
         for (uint32_t i = 0; i < converted->frameLength(); ++i)
           out.push_back(static_cast<float>(converted->int16ChannelData(0)[i]) / 32768.0f);
       }
       return out;
     }},
};

const AudioFormat microphones[] = {AudioFormat::float32(48000, 1), AudioFormat::float32(44100, 2)};

class BandLimitedConversionTest : public ::testing::TestWithParam<Road> {};

// Speech above 8 kHz (fricatives, breath) must not come back as a false tone
// inside the band the decoder hears.
TEST_P(BandLimitedConversionTest, NothingAboveEightKilohertzFoldsIntoTheBand) {
  struct Case {
    const char* name;
    std::function<double(double)> signal;
  };
  const Case cases[] = {
      {"a 12 kHz tone", toneAt(12000)},
      {"a sweep from 9 to 20 kHz", sweep(9000, 20000, 1.0)},
  };
  for (const auto& microphone : microphones) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(static_cast<int>(microphone.sampleRate)));
      const auto out = GetParam().convert(tapBuffers(microphone, 1.0, c.signal));
      ASSERT_GT(out.size(), 15000u);
      EXPECT_LT(rms(out, 160), 0.01) << "of the 0.35 a tone in the band keeps";
    }
  }
}

// A steady tone stays steady: a converter that started afresh with each
// buffer would dent the level at every buffer's edges.
TEST_P(BandLimitedConversionTest, AToneInTheBandKeepsItsLevelAcrossBufferEdges) {
  for (const auto& microphone : microphones) {
    SCOPED_TRACE(microphone.sampleRate);
    const auto out = GetParam().convert(tapBuffers(microphone, 0.5, toneAt(1000)));
    ASSERT_GT(out.size(), 7000u);
    for (double level : windowLevels(out, 32, 160)) ASSERT_NEAR(level, 0.5 / std::sqrt(2.0), 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, BandLimitedConversionTest, ::testing::ValuesIn(roads),
                         [](const auto& info) { return std::string(info.param.name[0] == 'p' ? "Ring" : "Analyzer"); });

}  // namespace
}  // namespace vk
