/*
 * Turns WAV bytes into 32-bit float samples, one array per channel. A walk over the chunks fills a
 * layout record with the format fields and a view of the sample bytes; the decoder then checks
 * that record, sizes the buffer and converts each sample. Reading from disk adds only the loading
 * and its own two error codes. Bad or unsupported input throws, while no whole frame or no buffer
 * gives null.
 */
#include "platform/WavFile.h"

#include <cstring>

#include "platform/FileIO.h"
#include "platform/SystemError.h"

namespace vk {

namespace {

constexpr uint16_t formatPCM = 1;
constexpr uint16_t formatFloat = 3;
constexpr uint16_t formatExtensible = 0xFFFE;

uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened before its shift, since b[3] << 24 on a plain int could run into the sign
  // bit.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

[[noreturn]] void fail(long code, const std::string& why) { throw SystemError("WAVE", code, why); }

struct Layout {
  uint16_t encoding = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  // Points into the caller's bytes, so those must outlive the layout.
  std::string_view data;
  bool hasFormat = false;
  bool hasData = false;
};

Layout scanChunks(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    fail(1, "not a RIFF/WAVE file");
  Layout layout;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    std::string_view id = bytes.substr(at, 4);
    size_t size = le32(bytes.data() + at + 4);
    size_t available = bytes.size() - at - 8;
    if (size > available) size = available;  // a file cut short keeps what it has
    const char* body = bytes.data() + at + 8;
    if (id == "fmt " && size >= 16 && !layout.hasFormat) {
      layout.hasFormat = true;
      layout.encoding = le16(body);
      layout.channels = le16(body + 2);
      layout.sampleRate = le32(body + 4);
      layout.bitsPerSample = le16(body + 14);
      // Extensible: the real encoding is the first two bytes of the sub-format GUID.
      if (layout.encoding == formatExtensible && size >= 26) layout.encoding = le16(body + 24);
    } else if (id == "data" && !layout.hasData) {
      layout.hasData = true;
      layout.data = std::string_view(body, size);
    }
    at += 8 + size + (size & 1);  // chunks are padded to even sizes
    // An odd last chunk without its pad byte leaves `at` one past the end, where the loop's
    // unsigned subtraction would wrap to a huge size.
    if (at > bytes.size()) break;
  }
  if (!layout.hasFormat) fail(2, "no format chunk");
  if (!layout.hasData) fail(3, "no data chunk");
  return layout;
}

}  // namespace

std::shared_ptr<PCMBuffer> decodeWav(std::string_view bytes) {
  Layout layout = scanChunks(bytes);
  bool int16 = layout.encoding == formatPCM && layout.bitsPerSample == 16;
  bool float32 = layout.encoding == formatFloat && layout.bitsPerSample == 32;
  if (!int16 && !float32)
    fail(4, "unsupported encoding " + std::to_string(layout.encoding) + " with " +
                std::to_string(layout.bitsPerSample) + " bits");
  // Must come before the division below: zero channels would make frameBytes zero.
  if (layout.channels == 0 || layout.sampleRate == 0) fail(5, "no channels or no sample rate");

  const size_t sampleBytes = layout.bitsPerSample / 8;
  const size_t frameBytes = sampleBytes * layout.channels;
  // Rounds down: 10 bytes of 16-bit stereo, 4 to a frame, give 2 frames and leave 2 bytes unused.
  const size_t frames = layout.data.size() / frameBytes;
  if (frames == 0 || frames > UINT32_MAX) return nullptr;

  auto buffer = PCMBuffer::make(AudioFormat::float32(layout.sampleRate, layout.channels), static_cast<uint32_t>(frames));
  if (!buffer) return nullptr;
  for (uint16_t c = 0; c < layout.channels; ++c) {
    float* out = buffer->floatChannelData(c);
    // Channels are interleaved: in 16-bit stereo, channel 1 starts at byte 2 and steps 4 bytes a
    // frame.
    const char* in = layout.data.data() + c * sampleBytes;
    for (size_t f = 0; f < frames; ++f, in += frameBytes) {
      if (int16) {
        // The signed cast matters: 0x8000 becomes -32768 and so -1.0, while 0x7FFF ends just under
        // 1.0.
        out[f] = static_cast<float>(static_cast<int16_t>(le16(in))) / 32768.0f;
      } else {
        uint32_t bits = le32(in);
        std::memcpy(&out[f], &bits, sizeof bits);
      }
    }
  }
  buffer->setFrameLength(static_cast<uint32_t>(frames));
  return buffer;
}

std::shared_ptr<PCMBuffer> readWavFile(const std::filesystem::path& path) {
  FileContents contents = readWholeFile(path);
  if (contents.status == ReadStatus::missing) fail(6, "no such file");
  if (contents.status == ReadStatus::unreadable) fail(7, contents.error);
  return decodeWav(contents.bytes);
}

}  // namespace vk
