#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/linux/SampleRateConverter.h"
#include "platform/sim/SimAudio.h"
#include "recognition/BufferConverter.h"

namespace vk {
namespace {

// A buffer of a sine tone in the given format (every channel alike).
std::shared_ptr<PCMBuffer> tone(const AudioFormat& format, uint32_t frames, double frequency = 440, float amplitude = 0.5f) {
  auto buffer = PCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  auto samples = sim::sineWave(frequency, amplitude, frames / format.sampleRate, format.sampleRate);
  samples.resize(frames);
  for (uint32_t c = 0; c < format.channelCount; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      size_t b = format.interleaved ? 0 : c;
      size_t at = format.interleaved ? i * format.channelCount + c : i;
      switch (format.commonFormat) {
        case PCMCommonFormat::float32: buffer->floatChannelData(b)[at] = samples[i]; break;
        case PCMCommonFormat::float64: buffer->doubleChannelData(b)[at] = samples[i]; break;
        case PCMCommonFormat::int16: buffer->int16ChannelData(b)[at] = static_cast<int16_t>(samples[i] * 32767); break;
        case PCMCommonFormat::int32: buffer->int32ChannelData(b)[at] = static_cast<int32_t>(samples[i] * 2147483647.0); break;
        case PCMCommonFormat::other: break;
      }
    }
  }
  return buffer;
}

// One channel as floats.
std::vector<double> channel(const PCMBuffer& buffer, size_t c = 0) {
  const AudioFormat& f = buffer.format();
  size_t b = f.interleaved ? 0 : c;
  std::vector<double> out;
  for (uint32_t i = 0; i < buffer.frameLength(); ++i) {
    size_t at = f.interleaved ? static_cast<size_t>(i) * f.channelCount + c : i;
    switch (f.commonFormat) {
      case PCMCommonFormat::float32: out.push_back(buffer.floatChannelData(b)[at]); break;
      case PCMCommonFormat::float64: out.push_back(buffer.doubleChannelData(b)[at]); break;
      case PCMCommonFormat::int16: out.push_back(buffer.int16ChannelData(b)[at] / 32768.0); break;
      case PCMCommonFormat::int32: out.push_back(buffer.int32ChannelData(b)[at] / 2147483648.0); break;
      case PCMCommonFormat::other: break;
    }
  }
  return out;
}

double rms(const std::vector<double>& samples, size_t skipEdges) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = skipEdges; i + skipEdges < samples.size(); ++i, ++n) sum += samples[i] * samples[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// Counts the converters it makes; can fail to make them, or make ones that fail.
class CountingFactory : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
    ++made;
    if (refuse) return nullptr;
    if (failing) return std::make_unique<FailingConverter>(from, to);
    return real.makeConverter(from, to);
  }
  struct FailingConverter : AudioConverter {
    FailingConverter(AudioFormat f, AudioFormat t) : from(f), to(t) {}
    const AudioFormat& inputFormat() const override { return from; }
    const AudioFormat& outputFormat() const override { return to; }
    void reset() override {}
    void convert(PCMBuffer&, const InputBlock&) override { throw SystemError("converter", 1852797029, "bad input"); }
    AudioFormat from, to;
  };
  linux_backend::SampleRateConverterFactory real;
  int made = 0;
  bool refuse = false;
  bool failing = false;
};

void expectError(const std::function<void()>& call, long code, const std::string& description) {
  try {
    call();
    ADD_FAILURE() << "no error thrown";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.domain(), "com.vantrelkesto.VantrelKesto");
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.localizedDescription(), description);
  }
}

const AudioFormat mic48k = AudioFormat::float32(48000, 1);
const AudioFormat analyzer16k = AudioFormat::int16(16000, 1);

TEST(CopyPCMBufferTest, SameFormatLengthAndSamplesIndependentOfTheSource) {
  auto source = tone(AudioFormat::float32(44100, 2), 300);
  auto copy = copyPCMBuffer(*source);
  EXPECT_EQ(copy->format(), source->format());
  EXPECT_EQ(copy->frameLength(), 300u);
  EXPECT_EQ(copy->frameCapacity(), 300u);
  for (size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(copy->bufferByteSize(b), 300u * 4);
    EXPECT_EQ(std::memcmp(copy->bufferData(b), source->bufferData(b), 300 * 4), 0);
  }
  source->floatChannelData(0)[10] = 0.99f;
  EXPECT_NE(copy->floatChannelData(0)[10], 0.99f);
}

TEST(CopyPCMBufferTest, OnlyTheFilledFramesAreCopied) {
  auto source = tone(mic48k, 512);
  source->setFrameLength(100);
  auto copy = copyPCMBuffer(*source);
  EXPECT_EQ(copy->frameCapacity(), 100u);
  EXPECT_EQ(copy->bufferByteSize(0), 400u);
}

TEST(CopyPCMBufferTest, AnEmptyBufferCannotBeCopied) {
  auto empty = PCMBuffer::make(mic48k, 512);
  expectError([&] { copyPCMBuffer(*empty); }, -3, "Could not copy input buffer");
}

TEST(BufferConverterTest, SameFormatIsACopyAndMakesNoConverter) {
  auto factory = std::make_shared<CountingFactory>();
  BufferConverter converter(factory);
  auto source = tone(analyzer16k, 512);
  auto out = converter.convert(*source, analyzer16k);
  EXPECT_EQ(std::memcmp(out->bufferData(0), source->bufferData(0), 1024), 0);
  EXPECT_NE(out.get(), source.get());
  EXPECT_EQ(factory->made, 0);
  EXPECT_EQ(converter.converter(), nullptr);
}

TEST(BufferConverterTest, OutputCapacityFollowsTheRatio) {
  BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
  auto out = converter.convert(*tone(mic48k, 512), analyzer16k);
  EXPECT_EQ(out->frameCapacity(), 171u);  // the ceiling of 170.67
  EXPECT_GE(out->frameLength(), 170u);
  EXPECT_LE(out->frameLength(), 171u);
}

struct FormatCase {
  const char* name;
  AudioFormat from;
  AudioFormat to;
  uint32_t frames;
  uint32_t capacity;
};

TEST(BufferConverterTest, RatesAndSampleFormatsKeepTheSignal) {
  const FormatCase cases[] = {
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
    BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
    auto out = converter.convert(*tone(c.from, c.frames, 440, 0.5f), c.to);
    EXPECT_EQ(out->format(), c.to);
    EXPECT_EQ(out->frameCapacity(), c.capacity);
    EXPECT_NEAR(out->frameLength(), c.capacity, 2.0);
    // A 440 Hz tone at 0.5 has an RMS of 0.354 whatever the format.
    EXPECT_NEAR(rms(channel(*out), out->frameLength() / 10), 0.5 / std::sqrt(2.0), 0.02);
    if (c.to.channelCount == 2) {
      EXPECT_EQ(channel(*out, 1), channel(*out, 0)) << "a missing channel repeats the last input channel";
    }
  }
}

TEST(BufferConverterTest, TheConverterIsKeptWhileTheFormatsStay) {
  auto factory = std::make_shared<CountingFactory>();
  BufferConverter converter(factory);
  converter.convert(*tone(mic48k, 512), analyzer16k);
  converter.convert(*tone(mic48k, 512), analyzer16k);
  EXPECT_EQ(factory->made, 1);
  const AudioFormat mic44k = AudioFormat::float32(44100, 1);
  converter.convert(*tone(mic44k, 512), analyzer16k);  // a device change
  EXPECT_EQ(factory->made, 2);
  EXPECT_EQ(converter.converter()->inputFormat(), mic44k);
  converter.convert(*tone(mic44k, 512), analyzer16k);
  EXPECT_EQ(factory->made, 2);
  converter.convert(*tone(mic44k, 512), AudioFormat::float32(16000, 1));  // a new analyzer format
  EXPECT_EQ(factory->made, 3);
}

TEST(BufferConverterTest, AReusedConverterKeepsNothingOfTheLastBuffer) {
  BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
  auto buffer = tone(mic48k, 512, 1000, 0.8f);
  auto first = channel(*converter.convert(*buffer, analyzer16k));
  auto second = channel(*converter.convert(*buffer, analyzer16k));
  EXPECT_EQ(first, second);
}

TEST(BufferConverterTest, NoConverterForTheFormats) {
  auto factory = std::make_shared<CountingFactory>();
  BufferConverter converter(factory);
  converter.convert(*tone(mic48k, 512), analyzer16k);
  factory->refuse = true;
  expectError([&] { converter.convert(*tone(AudioFormat::float32(8000, 1), 512), analyzer16k); }, -1,
              "Could not create audio converter");
  EXPECT_EQ(converter.converter(), nullptr) << "the failed creation replaces the old converter";
}

TEST(BufferConverterTest, LibsamplerateRefusesRatiosBeyondItsRange) {
  BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
  expectError([&] { converter.convert(*tone(AudioFormat::float32(1000, 1), 64), AudioFormat::float32(384000, 1)); }, -1,
              "Could not create audio converter");
}

TEST(BufferConverterTest, NoOutputBuffer) {
  auto factory = std::make_shared<CountingFactory>();
  factory->failing = true;  // makes a converter for anything
  BufferConverter converter(factory);
  expectError([&] { converter.convert(*tone(mic48k, 512), AudioFormat{PCMCommonFormat::float32, 16000, 0, false}); },
              -2, "Could not create output buffer");
  // A capacity that no 32-bit frame count holds is refused, not wrapped round.
  expectError([&] { converter.convert(*tone(AudioFormat::float32(1, 1), 512), AudioFormat::float32(1e10, 1)); }, -2,
              "Could not create output buffer");
}

TEST(BufferConverterTest, AnEmptyInputBufferCannotBeHandedOver) {
  BufferConverter converter(std::make_shared<linux_backend::SampleRateConverterFactory>());
  auto empty = PCMBuffer::make(mic48k, 512);
  expectError([&] { converter.convert(*empty, analyzer16k); }, -3, "Could not copy input buffer");
}

TEST(BufferConverterTest, TheConvertersOwnErrorReachesTheCaller) {
  auto factory = std::make_shared<CountingFactory>();
  factory->failing = true;
  BufferConverter converter(factory);
  try {
    converter.convert(*tone(mic48k, 512), analyzer16k);
    ADD_FAILURE() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.domain(), "converter");
    EXPECT_EQ(e.localizedDescription(), "bad input");
  }
}

}  // namespace
}  // namespace vk
