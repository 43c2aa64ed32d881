/*
 * Builds small RIFF/WAVE files in memory and checks what decodeWav makes of them. The helpers
 * nest: little-endian integers form chunks, and wave wraps the chunks in a container. Decoding has
 * three outcomes here: a buffer with one float array per channel, null when there is no whole
 * frame, or a SystemError whose code tells the reason.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemError.h"
#include "platform/WavFile.h"

namespace vk {
namespace {

// Shifting puts the low byte first whatever the host's byte order: 0xFFFE becomes FE FF.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }

// A declared size replaces only the size field, so a test can claim more bytes than the body
// holds. An odd body gets a padding byte that the size leaves out: "abc" declares 3 and takes up
// 4.
std::string chunk(const std::string& id, const std::string& body, std::optional<uint32_t> declared = std::nullopt) {
  std::string out = id + le32(declared.value_or(static_cast<uint32_t>(body.size()))) + body;
  if (body.size() % 2) out += '\0';
  return out;
}

std::string fmt(uint16_t encoding, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Bytes per frame: 2 channels of 16 bits give 4, and at 22050 frames a second a byte rate of
  // 88200.
  uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
  return chunk("fmt ", le16(encoding) + le16(channels) + le32(rate) + le32(rate * blockAlign) + le16(blockAlign) +
                           le16(bits));
}

std::string extensibleFmt(uint16_t subFormat, uint16_t channels, uint32_t rate, uint16_t bits) {
  uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
  // With the two-byte sub-format this fills the 16-byte GUID. The extension size of 22 is 2 for
  // the valid bits, 4 for the channel mask and 16 for the GUID.
  std::string guidTail(14, '\x01');
  return chunk("fmt ", le16(0xFFFE) + le16(channels) + le32(rate) + le32(rate * blockAlign) + le16(blockAlign) +
                           le16(bits) + le16(22) + le16(bits) + le32(3) + le16(subFormat) + guidTail);
}

// The RIFF size counts "WAVE" and the chunks, but not the first eight bytes, hence the 4.
std::string wave(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::string int16s(std::initializer_list<int16_t> values) {
  std::string out;
  for (auto v : values) out += le16(static_cast<uint16_t>(v));
  return out;
}

std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    uint32_t bits;
    // Copying the bytes reads the float's bit pattern without breaking the aliasing rules.
    std::memcpy(&bits, &v, sizeof bits);
    out += le32(bits);
  }
  return out;
}

std::vector<float> channel(const PCMBuffer& buffer, size_t c) {
  const float* data = buffer.floatChannelData(c);
  return std::vector<float>(data, data + buffer.frameLength());
}

TEST(WavFileTest, SixteenBitStereoIsDeinterleavedIntoFloats) {
  // Samples alternate between left and right, and dividing by 32768 scales them: 16384 becomes 0.5
  // and -32768 becomes -1, while 32767 stays just below 1.
  auto buffer = decodeWav(wave(fmt(1, 2, 22050, 16) + chunk("data", int16s({16384, -32768, 0, 32767}))));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->format(), AudioFormat::float32(22050, 2));
  EXPECT_EQ(channel(*buffer, 0), (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(channel(*buffer, 1), (std::vector<float>{-1.0f, 32767 / 32768.0f}));
}

TEST(WavFileTest, FloatSamplesPassThroughPlainOrExtensible) {
  for (const auto& format : {fmt(3, 1, 44100, 32), extensibleFmt(3, 1, 44100, 32)}) {
    auto buffer = decodeWav(wave(format + chunk("data", floats({0.25f, -0.75f, 1.0f}))));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(channel(*buffer, 0), (std::vector<float>{0.25f, -0.75f, 1.0f}));
  }
}

TEST(WavFileTest, OtherChunksAndOddPaddingAreSkipped) {
  // The three-byte LIST body puts a padding byte before "fmt "; a reader that did not skip it
  // would look for the next chunk one byte early.
  auto buffer = decodeWav(wave(chunk("LIST", "abc") + fmt(1, 1, 8000, 16) + chunk("fact", "1234") +
                               chunk("data", int16s({8192}))));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(channel(*buffer, 0), (std::vector<float>{0.25f}));
}

TEST(WavFileTest, ACutShortDataChunkKeepsItsWholeFrames) {
  // Declares 100 bytes, holds two stereo frames and half of a third.
  auto bytes = wave(fmt(1, 2, 8000, 16) + chunk("data", int16s({1, 2, 3, 4, 5}), 100));
  // Ten bytes at four per frame make two whole frames; the last two bytes are dropped.
  auto buffer = decodeWav(bytes);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameLength(), 2u);

  // The largest 32-bit size would wrap if added to an offset in 32 bits. The data chunk is
  // appended outside wave, so the RIFF size does not cover it either, and its one sample must
  // still be found.
  auto huge = wave(fmt(1, 1, 8000, 16)) + "data" + le32(0xFFFFFFFF) + int16s({7});
  ASSERT_TRUE(decodeWav(huge));
  EXPECT_EQ(decodeWav(huge)->frameLength(), 1u);
}

TEST(WavFileTest, AFileWithoutFramesGivesNone) {
  // A well-formed file without samples gives null and does not throw, so callers have to check for
  // both.
  EXPECT_EQ(decodeWav(wave(fmt(1, 1, 44100, 16) + chunk("data", ""))), nullptr);
  EXPECT_EQ(decodeWav(wave(fmt(1, 2, 44100, 16) + chunk("data", int16s({1})))), nullptr) << "half a frame";
}

TEST(WavFileTest, WhatIsNotSuchAFileIsAnError) {
  // Codes by cause: 1 the container, 2 a missing or short format chunk, 3 no data chunk, 4 an
  // unsupported encoding or sample width, 5 zero channels or rate. Zero channels also make the
  // frame size 0, which cannot be divided by.
  const struct {
    const char* name;
    std::string bytes;
    long code;
  } cases[] = {
      {"empty", "", 1},
      {"another container", "RIFX" + le32(4) + "WAVE", 1},
      {"not audio", "RIFF" + le32(4) + "AVI ", 1},
      {"no format", wave(chunk("data", int16s({1}))), 2},
      {"format too short", wave(chunk("fmt ", "12345678") + chunk("data", int16s({1}))), 2},
      {"no data", wave(fmt(1, 1, 44100, 16)), 3},
      {"8-bit", wave(fmt(1, 1, 44100, 8) + chunk("data", "ab")), 4},
      {"24-bit", wave(fmt(1, 1, 44100, 24) + chunk("data", "abc")), 4},
      {"64-bit float", wave(fmt(3, 1, 44100, 64) + chunk("data", "abcdefgh")), 4},
      {"compressed", wave(fmt(2, 1, 44100, 16) + chunk("data", "ab")), 4},
      {"no channels", wave(fmt(1, 0, 44100, 16) + chunk("data", "ab")), 5},
      {"no rate", wave(fmt(1, 1, 0, 16) + chunk("data", "ab")), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeWav(c.bytes);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "decoded";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.domain(), "WAVE");
      EXPECT_EQ(error.code(), c.code);
    }
  }
  EXPECT_THROW(readWavFile("/nonexistent/dictation_on.wav"), SystemError);
}

}  // namespace
}  // namespace vk
