#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/SoundOutput.h"
#include "platform/linux/PulseConnection.h"

namespace vk::linux_backend {

// The buffer's samples as interleaved 32-bit float, each scaled by `volume`
// (clamped to 0...1, not-a-number is silence). Throws SystemError for a buffer
// that cannot be converted.
std::vector<float> interleavedSamples(const PCMBuffer& buffer, float volume, AudioConverterFactory& converters);

// A sound file decoded with libsndfile: interleaved float samples, its rate and
// channel count. Throws SystemError (domain "libsndfile") when it cannot be read.
struct DecodedSound {
  std::vector<float> samples;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
};
DecodedSound decodeSoundFile(const std::filesystem::path& file);

// Short sounds on the server's default sink: one player stream at a time for
// the cue buffers, and fire-and-forget streams for the system sounds.
// Completions run on the connection's loop thread.
class PulseSoundOutput : public SoundOutput {
 public:
  explicit PulseSoundOutput(std::optional<std::string> server = std::nullopt,
                            std::shared_ptr<AudioConverterFactory> converters = nullptr);
  ~PulseSoundOutput() override;

  // The default sink's rate and channels as deinterleaved float; 48 kHz stereo
  // when the server cannot be asked.
  AudioFormat outputFormat() const override;
  bool isRunning() const override;
  // Throws SystemError (domain "PulseAudio") without a server or a default sink.
  void start() override;
  void stop() override;
  void stopPlayer() override;
  bool isPlaying() const override;
  // Plays nothing, and never completes, while the output is stopped.
  void play(std::shared_ptr<const PCMBuffer> buffer, float volume, Completion completion) override;
  // Decodes on the caller's thread and returns at once; the sound plays on.
  void playSystemSound(const std::filesystem::path& file, float volume) override;

 private:
  struct Playback;
  // Lock held.
  Playback* startPlayback(std::vector<float> samples, uint32_t rate, uint32_t channels, Completion completion);
  void endPlayback(Playback* playback);
  void collectFinished();
  static void writable(pa_stream* stream, size_t bytes, void* playback);
  static void drained(pa_stream* stream, int success, void* playback);
  static void stateChanged(pa_stream* stream, void* playback);

  mutable PulseConnection connection_;
  std::shared_ptr<AudioConverterFactory> converters_;
  std::atomic<bool> running_{false};
  // Loop lock.
  Playback* player_ = nullptr;
  std::vector<std::unique_ptr<Playback>> playbacks_;
};

}  // namespace vk::linux_backend
