#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/AudioConverter.h"
#include "platform/Defaults.h"
#include "platform/Environment.h"
#include "platform/MainQueue.h"
#include "platform/SoundOutput.h"

namespace vk {

// Plays the dictation's start and stop cues. The cues are decoded and brought
// into the output's format once, at construction, so a cue costs no file access.
// The output runs only around cues: it stops 1 s after the last one ended, and
// at once when the recogniser needs the audio hardware for itself.
class SoundPlayer : public std::enable_shared_from_this<SoundPlayer> {
 public:
  static constexpr float startCueVolume = 0.85f;
  static constexpr float stopCueVolume = 0.52f;
  static constexpr double idleShutdownSeconds = 1.0;

  struct Dependencies {
    std::shared_ptr<SoundOutput> output;
    std::shared_ptr<AudioConverterFactory> converters;
    std::shared_ptr<QueueFactory> queues;
    std::shared_ptr<const Defaults> defaults;
    std::shared_ptr<const Folders> folders;
    // True when the default input or output device is a Bluetooth device:
    // cues are never played into a headset's call profile.
    std::function<bool()> isBluetoothRoute;
  };

  static std::shared_ptr<SoundPlayer> create(Dependencies dependencies);

  // Read and written on the main thread; the menu keeps it in step with "soundEnabled".
  bool isEnabled() const { return isEnabled_; }
  void setEnabled(bool enabled) { isEnabled_ = enabled; }

  void playStartCue();
  void playStopCue();
  // The stop cue through the system's one-shot sound, on the caller's thread.
  void playStopCueFallback();
  // Stops the cue and the output now. Waits on the cue queue; never call it from there.
  void releaseEngine();
  // At application shutdown: stops the player and the output soon after.
  void stop();

  const std::optional<std::filesystem::path>& offSoundURL() const { return offSoundURL_; }

 private:
  explicit SoundPlayer(Dependencies dependencies);
  void loadCues();
  std::shared_ptr<const PCMBuffer> convertToOutputFormat(std::shared_ptr<PCMBuffer> buffer,
                                                         const AudioFormat& target);
  bool guardsAllow() const;
  void play(std::shared_ptr<const PCMBuffer> buffer, float volume);
  // Cue queue only.
  void playOnQueue(const std::shared_ptr<const PCMBuffer>& buffer, float volume);
  void scheduleIdleShutdown(double delay);
  void releaseOnQueue();

  Dependencies deps_;
  std::shared_ptr<SerialQueue> workQueue_;
  // Fixed after construction.
  std::shared_ptr<const PCMBuffer> onBuffer_;
  std::shared_ptr<const PCMBuffer> offBuffer_;
  std::optional<std::filesystem::path> onSoundURL_;
  std::optional<std::filesystem::path> offSoundURL_;
  // Cue queue only.
  bool didLogEngineStartFailure_ = false;
  WorkItem idleShutdownWork_;
  std::atomic<bool> isEnabled_{true};
};

}  // namespace vk
