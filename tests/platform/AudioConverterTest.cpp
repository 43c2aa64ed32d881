/*
 * Holds the audio converter factories to one set of expectations: each TEST_P runs once per entry
 * of the backends table. A test makes a fresh factory, asks it for a converter between two formats
 * and pulls one buffer through with convertOnce. The results are judged by length, level and exact
 * clipped samples, not by comparing one backend with the other. The ratio limit at the end belongs
 * to libsamplerate alone, so it is tested outside the shared suite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/SampleRateConverter.h"
#include "platform/sim/SimAudioConverter.h"
#include "support/AudioSignals.h"

namespace vk {
namespace {

using testing::channel;
using testing::rms;
using testing::tone;

struct Backend {
  const char* name;
  // A function rather than a ready factory, so no test shares a factory with another.
  std::function<std::shared_ptr<AudioConverterFactory>()> make;
};

const Backend backends[] = {
    {"libsamplerate", [] { return std::make_shared<linux_backend::SampleRateConverterFactory>(); }},
    {"linear", [] { return std::make_shared<sim::LinearAudioConverterFactory>(); }},
};

// Hands the whole buffer over once, then ends the stream.
std::shared_ptr<PCMBuffer> convertOnce(AudioConverter& converter, const PCMBuffer& input, uint32_t capacity) {
  auto output = PCMBuffer::make(converter.outputFormat(), capacity);
  bool handed = false;
  // The converter pulls its input through this callback and may ask more than once. The first call
  // gives the whole buffer, and later ones report endOfStream, so the converter knows nothing more
  // is coming and can finish what it holds.
  converter.convert(*output, [&](uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
    if (handed) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    handed = true;
    status = ConverterInputStatus::haveData;
    // The deleter does nothing because the caller still owns the input. The pointer is valid only
    // during this call, so a converter must not keep it after convert returns.
    return std::shared_ptr<const PCMBuffer>(&input, [](const PCMBuffer*) {});
  });
  return output;
}

class AudioConverterTest : public ::testing::TestWithParam<Backend> {};

TEST_P(AudioConverterTest, RatesAndSampleFormatsKeepTheSignal) {
  struct Case {
    const char* name;
    AudioFormat from;
    AudioFormat to;
    uint32_t frames;
    // Frames scaled by the rate ratio: 4800 frames at 48 kHz last 0.1 s, which is 1600 at 16 kHz,
    // and 4410 at 44.1 kHz also give 1600.
    uint32_t capacity;
  };
  const AudioFormat mic48k = AudioFormat::float32(48000, 1);
  const AudioFormat analyzer16k = AudioFormat::int16(16000, 1);
  const Case cases[] = {
      {"float 48 kHz to 16-bit 16 kHz", mic48k, analyzer16k, 4800, 1600},
      {"16-bit stereo 44.1 kHz to float mono 16 kHz", AudioFormat::int16(44100, 2, true), AudioFormat::float32(16000, 1),
       4410, 1600},
      {"float stereo to float mono, same rate", AudioFormat::float32(48000, 2), mic48k, 2048, 2048},
      {"16-bit 16 kHz up to float stereo 48 kHz", analyzer16k, AudioFormat::float32(48000, 2, true), 1600, 4800},
      {"32-bit integer to 64-bit float, same rate", AudioFormat{PCMCommonFormat::int32, 16000, 1, false},
       AudioFormat{PCMCommonFormat::float64, 16000, 1, false}, 1600, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = GetParam().make()->makeConverter(c.from, c.to);
    ASSERT_TRUE(converter);
    auto out = convertOnce(*converter, *tone(c.from, c.frames, 440, 0.5f), c.capacity);
    EXPECT_EQ(out->format(), c.to);
    // Resampling may round or hold back a frame at the edges, so two frames either way are
    // accepted.
    EXPECT_NEAR(out->frameLength(), c.capacity, 2.0);
    // A 440 Hz tone at 0.5 has an RMS of 0.354 whatever the format.
    EXPECT_NEAR(rms(channel(*out), out->frameLength() / 10), 0.5 / std::sqrt(2.0), 0.02);
    // Matters most for the mono source turned into stereo, where the second channel has to be made
    // up from the first.
    if (c.to.channelCount == 2) {
      EXPECT_EQ(channel(*out, 1), channel(*out, 0)) << "a missing channel repeats the last input channel";
    }
  }
}

TEST_P(AudioConverterTest, FullScaleSamplesClipInsteadOfWrapping) {
  // Both sides run at 16 kHz, so each input frame gives one output frame and the four samples can
  // be compared exactly.
  auto in = PCMBuffer::make(AudioFormat::float32(16000, 1), 4);
  in->setFrameLength(4);
  const float samples[] = {1.5f, -1.5f, 1.0f, -1.0f};
  std::copy(std::begin(samples), std::end(samples), in->floatChannelData(0));
  auto converter = GetParam().make()->makeConverter(in->format(), AudioFormat::int16(16000, 1));
  ASSERT_TRUE(converter);
  auto out = convertOnce(*converter, *in, 4);
  ASSERT_EQ(out->frameLength(), 4u);
  const int16_t* s = out->int16ChannelData(0);
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32768);
  // Even 1.0 has to clip: scaled by 32768 it is one more than int16_t can hold, while -1.0 fits
  // exactly as -32768.
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(s[3], -32768);
}

TEST_P(AudioConverterTest, NoConverterForFormatsThatAreNotPCM) {
  auto factory = GetParam().make();
  EXPECT_FALSE(factory->makeConverter(AudioFormat{PCMCommonFormat::other, 16000, 1, false}, AudioFormat::int16(16000, 1)));
  // A zero sample rate is refused too, though the sample format itself is PCM; a rate ratio could
  // not be formed from it.
  EXPECT_FALSE(factory->makeConverter(AudioFormat::float32(16000, 1), AudioFormat::int16(0, 1)));
}

// The backend's name becomes the test's suffix, so it may hold only letters, digits and
// underscores, and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Backends, AudioConverterTest, ::testing::ValuesIn(backends),
                         [](const auto& info) { return std::string(info.param.name); });

// 384000 / 1000 is a ratio of 384, and libsamplerate takes ratios from 1/256 to 256. The factory
// has to refuse up front instead of returning a converter that fails later.
TEST(SampleRateConverterTest, RefusesRatiosBeyondLibsampleratesRange) {
  linux_backend::SampleRateConverterFactory factory;
  EXPECT_FALSE(factory.makeConverter(AudioFormat::float32(1000, 1), AudioFormat::float32(384000, 1)));
}

}  // namespace
}  // namespace vk
