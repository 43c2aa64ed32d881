#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::parakeet_protocol {

// Lines to the child: compact JSON, one object per line.
std::string modelLine(const std::string& modelName);
// Each request carries its number; the child echoes it, so a late reply to an
// earlier request is never taken for the answer to this one.
std::string requestLine(uint64_t id, const std::string& audioPath);

// The child's first line: {"status": "ready"} or anything else (a failed load).
bool isReadyLine(std::string_view line);

struct Reply {
  enum class Kind {
    text,        // value: the transcript, trimmed
    error,       // value: the child's message
    stale,       // the answer to another request; id says which
    unexpected,  // value: the line (an object without a text or error, or no object)
    malformed,   // value: why the line is no JSON
  };
  Kind kind = Kind::unexpected;
  std::string value;
  uint64_t id = 0;
};
// Reads one reply line to request `expectedId`. Never throws: a line of any
// size, nesting or encoding gives one of the kinds above.
Reply parseReply(std::string_view line, uint64_t expectedId);

// The log text of one line of the child's standard error, empty for a blank line.
std::string classifyStderrLine(std::string_view line);

// The WAV file the child reads: 16 kHz mono 16-bit PCM, 44-byte header.
// None when the samples would not fit in one file.
std::optional<std::string> encodeWav(std::span<const float> samples);
bool wavFits(size_t sampleCount);
int16_t pcmSample(float value);

// The child's PATH: ours (or the system default) with the usual interpreter
// folders appended when missing.
std::string childPath(const std::optional<std::string>& path);

// A line shown in a log or an error: valid UTF-8 and at most a few kilobytes.
std::string forDisplay(std::string_view line);

}  // namespace vk::parakeet_protocol
