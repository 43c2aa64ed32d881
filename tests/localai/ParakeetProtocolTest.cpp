#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "localai/ParakeetProtocol.h"

namespace vk {
namespace {

namespace pp = parakeet_protocol;
using Kind = pp::Reply::Kind;

TEST(ParakeetProtocolTest, SamplesBecomeSixteenBitPcmRoundedAwayFromZero) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},           {1.0f, 32767},    {1.5f, 32767},     {-1.0f, -32767}, {-1.5f, -32767},
      {0.5f, 16384},       {-0.5f, -16384},  {std::numeric_limits<float>::quiet_NaN(), 32767},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::pcmSample(c.in), c.out) << c.in;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(ParakeetProtocolTest, WavHasTheFixedHeaderThenTheSamples) {
  const std::vector<float> samples{0.5f, -1.5f, 0.0f};
  auto wav = pp::encodeWav(samples);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 6u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(le32(*wav, 4), 36u + 6u);
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(*wav, 16), 16u);
  EXPECT_EQ(le16(*wav, 20), 1);
  EXPECT_EQ(le16(*wav, 22), 1);
  EXPECT_EQ(le32(*wav, 24), 16000u);
  EXPECT_EQ(le32(*wav, 28), 32000u);
  EXPECT_EQ(le16(*wav, 32), 2);
  EXPECT_EQ(le16(*wav, 34), 16);
  EXPECT_EQ(wav->substr(36, 4), "data");
  EXPECT_EQ(le32(*wav, 40), 6u);
  EXPECT_EQ(static_cast<int16_t>(le16(*wav, 44)), 16384);
  EXPECT_EQ(static_cast<int16_t>(le16(*wav, 46)), -32767);
  EXPECT_EQ(static_cast<int16_t>(le16(*wav, 48)), 0);
  auto empty = pp::encodeWav({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
}

TEST(ParakeetProtocolTest, ABufferFitsWhileItsDataStaysWithinOneFile) {
  // 2^32 - 1 bytes in all, 44 of them header.
  EXPECT_TRUE(pp::wavFits(0));
  EXPECT_TRUE(pp::wavFits(2147483625u));
  EXPECT_FALSE(pp::wavFits(2147483626u));
}

TEST(ParakeetProtocolTest, RequestsAreCompactLinesWithTheirNumber) {
  EXPECT_EQ(pp::modelLine("nemo-parakeet-tdt-0.6b-v2"), "{\"model\":\"nemo-parakeet-tdt-0.6b-v2\"}\n");
  EXPECT_EQ(pp::requestLine(7, "/tmp/a b/input.wav"), "{\"audio_path\":\"/tmp/a b/input.wav\",\"id\":7}\n");
  // A path with a line feed cannot split the request.
  EXPECT_EQ(pp::requestLine(1, "/tmp/x\ny").find('\n'), pp::requestLine(1, "/tmp/x\ny").size() - 1);
}

TEST(ParakeetProtocolTest, OnlyAReadyObjectCompletesTheHandshake) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"status": "ready"})", true},
      {R"({"status":"ready","extra":1})", true},
      {R"({"status": "loading"})", false},
      {R"({"status": true})", false},
      {R"({"error": "load_model failed: Traceback"})", false},
      {R"(["ready"])", false},
      {"ready", false},
      {"", false},
  };
  for (const auto& [line, ready] : cases) EXPECT_EQ(pp::isReadyLine(line), ready) << line;
}

TEST(ParakeetProtocolTest, RepliesAreMatchedToTheirRequest) {
  struct Case {
    std::string line;
    Kind kind;
    std::string value;
    uint64_t id;
  };
  const Case cases[] = {
      {R"({"id": 3, "text": "  hello world \n"})", Kind::text, "hello world", 3},
      {R"({"id": 3, "text": ""})", Kind::text, "", 3},
      {R"({"id": 3, "text": "grüße 👋"})", Kind::text, "grüße 👋", 3},
      {R"({"id": 3, "error": "file not found"})", Kind::error, "file not found", 3},
      {R"({"id": 2, "text": "late answer"})", Kind::stale, "", 2},
      {R"({"id": 4, "error": "x"})", Kind::stale, "", 4},
      {R"({"text": "whose answer"})", Kind::unexpected, R"({"text": "whose answer"})", 0},
      {R"({"id": "3", "text": "a"})", Kind::unexpected, R"({"id": "3", "text": "a"})", 0},
      {R"({"id": -3, "text": "a"})", Kind::unexpected, R"({"id": -3, "text": "a"})", 0},
      {R"({"id": 3, "text": 5})", Kind::unexpected, R"({"id": 3, "text": 5})", 3},
      {R"({"id": 3})", Kind::unexpected, R"({"id": 3})", 3},
      {R"([1, 2])", Kind::unexpected, "[1, 2]", 0},
      {std::string(200, '[') + std::string(200, ']'), Kind::malformed, "", 0},
      {"{not json", Kind::malformed, "", 0},
      {std::string("\xff\xfe{"), Kind::malformed, "", 0},
  };
  for (const auto& c : cases) {
    pp::Reply r = pp::parseReply(c.line, 3);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    if (c.kind == Kind::malformed) {
      EXPECT_FALSE(r.value.empty()) << c.line;
    } else {
      EXPECT_EQ(r.value, c.value) << c.line;
    }
    EXPECT_EQ(r.id, c.id) << c.line;
  }
}

TEST(ParakeetProtocolTest, StandardErrorLinesAreClassifiedForTheLog) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   \t", ""},
      {R"({"warning": "first\nsecond"})", "python warning: first | second"},
      {R"({"warning": "a\r\nb "})", "python warning: a |  | b"},
      {R"({"error": "boom"})", "python error: boom"},
      {R"({"warning": 5, "error": "boom"})", "python error: boom"},
      {R"({"other": "x"})", R"(python stderr: {"other": "x"})"},
      {R"([1])", "python stderr: [1]"},
      {"  Traceback (most recent call last):  ", "python stderr: Traceback (most recent call last):"},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(pp::classifyStderrLine(line), text) << line;
  // Long or broken lines reach the log bounded and as valid text.
  std::string huge = pp::classifyStderrLine(std::string(100000, 'x'));
  EXPECT_LT(huge.size(), 5000u);
  EXPECT_EQ(pp::classifyStderrLine("bad \xff byte"), "python stderr: bad \xEF\xBF\xBD byte");
}

TEST(ParakeetProtocolTest, TheChildsPathGainsTheUsualInterpreterFolders) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin:/usr/local/bin"},
      {std::nullopt, "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"},
      {"", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"/opt/x", "/opt/x:/usr/local/bin:/usr/bin"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(pp::childPath(path), expected);
}

}  // namespace
}  // namespace vk
