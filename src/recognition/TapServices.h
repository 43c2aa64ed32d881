#pragma once

#include <string>

#include "platform/AudioBuffer.h"

namespace vk {

// What a tap learns from one buffer's level.
struct CaptureLevel {
  bool isSpeech = false;
  float rms = 0;
  float peak = 0;
};

// The level of a tap buffer's first channel.
struct BufferLevel {
  float rms = 0;
  float peak = 0;
};
// 32-bit float, 16-bit and 32-bit integer samples; (0, 0) for an empty buffer,
// any other format or missing channel data. Any thread.
BufferLevel measureBufferLevel(const PCMBuffer& buffer);

// What a tap block may do besides feeding its own recognisers. Audio thread;
// everything but the level and the stamps hops to the main queue.
class TapServices {
 public:
  virtual ~TapServices() = default;
  // Measures the buffer, publishes the level and stamps the last speech.
  virtual CaptureLevel processCaptureLevel(const PCMBuffer& buffer) const = 0;
  virtual void signalCaptureBecameActive(const std::string& label) const = 0;
  virtual void log(const std::string& line, bool verbose = false) const = 0;
  // Hands the buffer to the live preview sidecar when one listens; a
  // conversion error is logged after `errorPrefix`.
  virtual void feedPreviewSidecar(const PCMBuffer& buffer, const std::string& errorPrefix, bool verboseError) const = 0;
  // Hands a copy of the buffer to the classic live preview when one listens.
  virtual void feedClassicLivePreview(const PCMBuffer& buffer) const = 0;
};

}  // namespace vk
