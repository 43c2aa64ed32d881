#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/AudioBuffer.h"

namespace vk {

// Called on the engine's audio thread with each captured buffer. The buffer
// belongs to the engine and may be reused once the block returns.
using AudioTapBlock = std::function<void(const std::shared_ptr<const PCMBuffer>& buffer)>;

// The audio engine with its input node. One tap per bus: installing a second
// one on a bus that has a tap is a programming error (the platform's engine
// stops the program), which is why the recogniser keeps a tap guard.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The hardware format of the input node's bus.
  virtual AudioFormat inputFormat(int bus) const = 0;
  virtual void installTap(int bus, uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) = 0;
  // After it returns the block is not called again.
  virtual void removeTap(int bus) = 0;
  virtual void prepare() = 0;
  // Throws SystemError when the input cannot start.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
  virtual bool isRunning() const = 0;
};

class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
};

}  // namespace vk
