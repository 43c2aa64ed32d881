#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/AudioBuffer.h"

namespace vk {

// Called on the engine's audio thread with each captured buffer. The buffer
// belongs to the engine and may be reused once the block returns.
using AudioTapBlock = std::function<void(const std::shared_ptr<const PCMBuffer>& buffer)>;

class AudioEngine;

// An installed tap; dropping it (or `remove()`) takes the tap off its bus, and
// after that the block is not called again. A tap must not outlive its engine.
class AudioTap {
 public:
  AudioTap() = default;
  AudioTap(AudioEngine* engine, int bus) : engine_(engine), bus_(bus) {}
  AudioTap(const AudioTap&) = delete;
  AudioTap& operator=(const AudioTap&) = delete;
  AudioTap(AudioTap&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)), bus_(o.bus_) {}
  AudioTap& operator=(AudioTap&& o) noexcept {
    if (this != &o) {
      remove();
      engine_ = std::exchange(o.engine_, nullptr);
      bus_ = o.bus_;
    }
    return *this;
  }
  ~AudioTap() { remove(); }

  bool isInstalled() const { return engine_ != nullptr; }
  inline void remove();

 private:
  AudioEngine* engine_ = nullptr;
  int bus_ = 0;
};

// The audio engine with its input node. One tap per bus: installing a second
// one on a bus that has a tap is a programming error (the platform's engine
// stops the program), which is why a tap is a handle its owner holds.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The hardware format of the input node's bus.
  virtual AudioFormat inputFormat(int bus) const = 0;
  [[nodiscard]] AudioTap installTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
    addTap(bus, bufferSize, format, std::move(block));
    return AudioTap(this, bus);
  }
  virtual void prepare() = 0;
  // Throws SystemError when the input cannot start.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
  virtual bool isRunning() const = 0;

 protected:
  friend class AudioTap;
  virtual void addTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) = 0;
  // After it returns the block is not called again.
  virtual void removeTap(int bus) = 0;
};

void AudioTap::remove() {
  if (engine_) std::exchange(engine_, nullptr)->removeTap(bus_);
}

class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
};

}  // namespace vk
