#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/AudioBuffer.h"

namespace vk {

// A private output for short sounds: one engine with one player that plays one
// decoded buffer at a time, plus the system's one-shot sounds. The engine and
// player calls come from one serial queue; they never block on the main thread.
class SoundOutput {
 public:
  using Completion = std::function<void()>;

  virtual ~SoundOutput() = default;

  // The format the player is connected with (the output mixer's). Buffers in
  // it play as they are; a buffer in another PCM format is converted on the way.
  virtual AudioFormat outputFormat() const = 0;

  virtual bool isRunning() const = 0;
  // Throws SystemError when the output cannot start.
  virtual void start() = 0;
  virtual void stop() = 0;

  // Stops the player, cutting off the buffer that plays. Its completion is not called.
  virtual void stopPlayer() = 0;
  virtual bool isPlaying() const = 0;
  // Plays the buffer at once at `volume` (0...1), replacing anything the player
  // had. The completion runs on the output's own callback thread once the
  // buffer has played to its end.
  virtual void play(std::shared_ptr<const PCMBuffer> buffer, float volume, Completion completion) = 0;

  // Plays a sound file once through the system's sound service, on the
  // caller's thread and without the engine.
  virtual void playSystemSound(const std::filesystem::path& file, float volume) = 0;
};

}  // namespace vk
