#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"
#include "platform/linux/PulseConnection.h"
#include "platform/linux/PulseFormats.h"

namespace vk::linux_backend {

// Microphone capture from the server's default source. The input's format is
// the source's own rate and channel count as deinterleaved 32-bit float. The
// tap on bus 0 is called on the connection's loop thread (the audio thread)
// with buffers of exactly its frame count in its format; the server records in
// that format, so it does any rate or channel change itself.
class PulseAudioEngine : public AudioEngine {
 public:
  explicit PulseAudioEngine(std::optional<std::string> server = std::nullopt,
                            std::shared_ptr<AudioConverterFactory> converters = nullptr);
  ~PulseAudioEngine() override;

  // Float32 at rate 0 with no channels when there is no server or source.
  AudioFormat inputFormat(int bus) const override;
  // Throws std::logic_error for a second tap on a bus.
  void prepare() override;
  // Throws SystemError (domain "PulseAudio") when there is no server, no
  // source, or the capture stream fails to start.
  void start() override;
  void stop() override;
  // Drops the frames of a buffer not yet full.
  void reset() override;
  // False again once the server ends the capture.
  bool isRunning() const override;

 protected:
  void addTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) override;
  void removeTap(int bus) override;

 private:
  struct Tap {
    uint32_t bufferSize = 0;
    AudioFormat format;
    std::shared_ptr<const AudioTapBlock> block;
  };
  // Lock held.
  void openStream(const AudioFormat& format);
  void closeStream();
  void deliver(const std::byte* data, size_t bytes);
  void deliverFull();
  static void streamStateChanged(pa_stream* stream, void* self);
  static void readable(pa_stream* stream, size_t bytes, void* self);

  mutable PulseConnection connection_;
  std::shared_ptr<AudioConverterFactory> converters_;
  // Loop lock.
  std::map<int, Tap> taps_;
  pa_stream* stream_ = nullptr;
  AudioFormat streamFormat_;  // the tap's format the stream was opened for
  AudioFormat wireFormat_;    // what the server sends
  std::unique_ptr<AudioConverter> converter_;  // none when the two are the same
  std::vector<std::byte> pending_;
  std::atomic<bool> running_{false};
};

class PulseAudioEngineFactory : public AudioEngineFactory {
 public:
  explicit PulseAudioEngineFactory(std::optional<std::string> server = std::nullopt,
                                   std::shared_ptr<AudioConverterFactory> converters = nullptr)
      : server_(std::move(server)), converters_(std::move(converters)) {}
  std::shared_ptr<AudioEngine> makeEngine() override {
    return std::make_shared<PulseAudioEngine>(server_, converters_);
  }

 private:
  std::optional<std::string> server_;
  std::shared_ptr<AudioConverterFactory> converters_;
};

}  // namespace vk::linux_backend
