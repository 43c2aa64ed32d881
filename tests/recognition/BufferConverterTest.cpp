/*
 * Tests copying and converting PCM buffers, with a simulated linear converter standing in for the
 * platform's. CountingFactory sits between BufferConverter and that converter: it counts requests
 * and, by its flags, refuses them or hands out converters that fail or only record how they are
 * called. The tests set the flags, push tone buffers through convert and then read the factory's
 * counters or the error thrown. expectError holds the error checks shared by the refusal cases,
 * where the code tells which step gave up: -1 for the converter, -2 for the output buffer, -3 for
 * the input copy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/SimAudioConverter.h"
#include "support/AudioSignals.h"
#include "recognition/BufferConverter.h"

namespace vk {
namespace {

using testing::channel;
using testing::tone;

// Counts the converters it makes; can fail to make them, or make ones that fail.
class CountingFactory : public AudioConverterFactory {
 public:
  // Counts before it looks at the flags, so a refused request raises made too. When several flags
  // are set, refuse wins over failing and failing over pausing; with none set the linear converter
  // does the work.
  std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
    ++made;
    if (refuse) return nullptr;
    if (failing) return std::make_unique<FailingConverter>(from, to);
    // The converter keeps this bare pointer and writes through it, so the factory must outlive it.
    // The tests see to that by holding their own shared pointer.
    if (pausing) return std::make_unique<WatchedConverter>(from, to, this);
    return real.makeConverter(from, to);
  }
  // Notes resets and how each call's input ends.
  struct WatchedConverter : AudioConverter {
    WatchedConverter(AudioFormat f, AudioFormat t, CountingFactory* factory) : from(f), to(t), factory(factory) {}
    const AudioFormat& inputFormat() const override { return from; }
    const AudioFormat& outputFormat() const override { return to; }
    void reset() override { ++factory->resets; }
    // Pulls input until the block answers something other than haveData, and records that last
    // answer. An input block that never stopped offering data would loop here for ever. The output
    // is left with no frames, so only the calls can be checked, not the samples.
    void convert(PCMBuffer& output, const InputBlock& input) override {
      ConverterInputStatus status = ConverterInputStatus::haveData;
      while (status == ConverterInputStatus::haveData) input(output.frameCapacity(), status);
      factory->inputEnds.push_back(status);
      output.setFrameLength(0);
    }
    // Kept by value, because inputFormat and outputFormat hand out references to them.
    AudioFormat from, to;
    CountingFactory* factory;
  };
  struct FailingConverter : AudioConverter {
    FailingConverter(AudioFormat f, AudioFormat t) : from(f), to(t) {}
    const AudioFormat& inputFormat() const override { return from; }
    const AudioFormat& outputFormat() const override { return to; }
    void reset() override {}
    // Throws without asking for input, under a domain of its own, so a test can tell the
    // converter's error from those BufferConverter raises itself.
    void convert(PCMBuffer&, const InputBlock&) override { throw SystemError("converter", 1852797029, "bad input"); }
    AudioFormat from, to;
  };
  sim::LinearAudioConverterFactory real;
  int made = 0;
  bool refuse = false;
  bool failing = false;
  bool pausing = false;
  int resets = 0;
  std::vector<ConverterInputStatus> inputEnds;
};

// Passes only if the call throws a SystemError with this code and text in the program's own
// domain. An exception of another type is not caught here and fails the test by escaping.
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

// With analyzer16k this gives a ratio of three to one, so 512 frames in make 170.67 out.
const AudioFormat mic48k = AudioFormat::float32(48000, 1);
const AudioFormat analyzer16k = AudioFormat::int16(16000, 1);

TEST(CopyPCMBufferTest, SameFormatLengthAndSamplesIndependentOfTheSource) {
  auto source = tone(AudioFormat::float32(44100, 2), 300);
  auto copy = copyPCMBuffer(*source);
  EXPECT_EQ(copy->format(), source->format());
  EXPECT_EQ(copy->frameLength(), 300u);
  EXPECT_EQ(copy->frameCapacity(), 300u);
  for (size_t b = 0; b < 2; ++b) {
    // Each channel has a buffer of its own: 300 frames of 4-byte floats, 1200 bytes. The size is
    // asserted first so that memcmp cannot read past a copy that came out too short.
    ASSERT_EQ(copy->bufferByteSize(b), 300u * 4);
    EXPECT_EQ(std::memcmp(copy->bufferData(b), source->bufferData(b), 300 * 4), 0);
  }
  // Writing to the source after the copy shows whether the two share storage; if they did, the
  // copy would read 0.99 as well.
  source->floatChannelData(0)[10] = 0.99f;
  EXPECT_NE(copy->floatChannelData(0)[10], 0.99f);
}

// The copy is sized by the filled length, not by the room in the source: 100 of 512 frames give
// 100 × 4 = 400 bytes.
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
  // 512 frames of 16-bit samples are 1024 bytes.
  EXPECT_EQ(std::memcmp(out->bufferData(0), source->bufferData(0), 1024), 0);
  EXPECT_NE(out.get(), source.get());
  EXPECT_EQ(factory->made, 0);
  EXPECT_EQ(converter.converter(), nullptr);
}

TEST(BufferConverterTest, OutputCapacityFollowsTheRatio) {
  BufferConverter converter(std::make_shared<sim::LinearAudioConverterFactory>());
  auto out = converter.convert(*tone(mic48k, 512), analyzer16k);
  EXPECT_EQ(out->frameCapacity(), 171u);  // the ceiling of 170.67
  EXPECT_GE(out->frameLength(), 170u);
  EXPECT_LE(out->frameLength(), 171u);
}

// A kept converter fits one pair of formats, so a change on either side, input or output, must
// make a new one.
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
  // The rate stays at 16 kHz and only the sample type changes, which is already enough to need
  // another converter.
  converter.convert(*tone(mic44k, 512), AudioFormat::float32(16000, 1));  // a new analyzer format
  EXPECT_EQ(factory->made, 3);
}

// Buffers of one format are one stream (BandLimitedConversionTest hears the
// difference); a new format starts a new one.
TEST(BufferConverterTest, AReusedConverterGoesOnWithTheStream) {
  auto factory = std::make_shared<CountingFactory>();
  factory->pausing = true;
  BufferConverter converter(factory);
  for (int i = 0; i < 3; ++i) converter.convert(*tone(mic48k, 512), analyzer16k);
  EXPECT_EQ(factory->resets, 0);
  // Each buffer's input must end with noDataNow, which leaves the stream open for the next buffer.
  // Together with the absence of resets this lets the converter carry its state across buffer
  // edges.
  EXPECT_EQ(factory->inputEnds, std::vector<ConverterInputStatus>(3, ConverterInputStatus::noDataNow));
  EXPECT_EQ(factory->made, 1);
}

TEST(BufferConverterTest, NoConverterForTheFormats) {
  auto factory = std::make_shared<CountingFactory>();
  BufferConverter converter(factory);
  converter.convert(*tone(mic48k, 512), analyzer16k);
  // Refusing starts only after one good conversion, so there is an old converter to lose. The next
  // input is at 8 kHz because an unchanged format would reuse the kept converter and never ask the
  // factory.
  factory->refuse = true;
  expectError([&] { converter.convert(*tone(AudioFormat::float32(8000, 1), 512), analyzer16k); }, -1,
              "Could not create audio converter");
  EXPECT_EQ(converter.converter(), nullptr) << "the failed creation replaces the old converter";
}

TEST(BufferConverterTest, NoOutputBuffer) {
  auto factory = std::make_shared<CountingFactory>();
  factory->failing = true;  // makes a converter for anything
  BufferConverter converter(factory);
  // No channels means no output buffer can be made. Since this factory's converters throw an error
  // of their own when run, getting -2 also shows that the output buffer is made before the
  // conversion starts.
  expectError([&] { converter.convert(*tone(mic48k, 512), AudioFormat{PCMCommonFormat::float32, 16000, 0, false}); },
              -2, "Could not create output buffer");
  // A capacity that no 32-bit frame count holds is refused, not wrapped round.
  expectError([&] { converter.convert(*tone(AudioFormat::float32(1, 1), 512), AudioFormat::float32(1e10, 1)); }, -2,
              "Could not create output buffer");
}

TEST(BufferConverterTest, AnEmptyInputBufferCannotBeHandedOver) {
  BufferConverter converter(std::make_shared<sim::LinearAudioConverterFactory>());
  auto empty = PCMBuffer::make(mic48k, 512);
  // The formats differ here, so this is a real conversion, yet it fails with the same code and
  // text as copyPCMBuffer does for an empty buffer.
  expectError([&] { converter.convert(*empty, analyzer16k); }, -3, "Could not copy input buffer");
}

TEST(BufferConverterTest, TheConvertersOwnErrorReachesTheCaller) {
  auto factory = std::make_shared<CountingFactory>();
  factory->failing = true;
  BufferConverter converter(factory);
  // expectError does not fit here, as it insists on the program's own domain; the converter's
  // error must arrive with its domain and text unchanged.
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
