#pragma once

// flite's speech for the recogniser's benchmarks.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioBuffer.h"
#include "platform/WavFile.h"

extern char** environ;

namespace vk::benchsupport {

// `text` in one of flite's voices ("slt", "kal", "kal16", "awb", "rms"), at
// the voice's own rate; none when flite cannot speak.
inline std::shared_ptr<PCMBuffer> synthesize(const std::string& text, const std::string& voice = "slt") {
  static std::atomic<int> serial{0};
  const auto file = std::filesystem::temp_directory_path() /
                    ("vk-bench-speech-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".wav");
  const std::string path = file.string();
  const char* argv[] = {"flite", "-voice", voice.c_str(), "-t", text.c_str(), "-o", path.c_str(), nullptr};
  pid_t pid = 0;
  int status = 0;
  std::shared_ptr<PCMBuffer> buffer;
  if (posix_spawnp(&pid, "flite", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 &&
      waitpid(pid, &status, 0) == pid && status == 0) {
    try {
      buffer = readWavFile(file);
    } catch (const std::exception&) {
    }
  }
  std::filesystem::remove(file);
  return buffer;
}

// `seconds` of silence in the recording's format.
inline std::shared_ptr<PCMBuffer> silence(const AudioFormat& format, double seconds) {
  const auto frames = static_cast<uint32_t>(seconds * format.sampleRate);
  auto buffer = PCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  std::fill(buffer->floatChannelData(0), buffer->floatChannelData(0) + frames, 0.0f);
  return buffer;
}

// The recording cut into 512-frame tap buffers, as the audio engine delivers it.
inline std::vector<std::shared_ptr<const PCMBuffer>> tapBuffers(const PCMBuffer& speech) {
  std::vector<std::shared_ptr<const PCMBuffer>> buffers;
  const float* samples = speech.floatChannelData(0);
  for (uint32_t start = 0; start < speech.frameLength(); start += 512) {
    const uint32_t frames = std::min<uint32_t>(512, speech.frameLength() - start);
    auto buffer = PCMBuffer::make(speech.format(), frames);
    buffer->setFrameLength(frames);
    std::copy(samples + start, samples + start + frames, buffer->floatChannelData(0));
    buffers.push_back(buffer);
  }
  return buffers;
}

}  // namespace vk::benchsupport
