#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/SoundOutput.h"
#include "platform/SystemError.h"

namespace vk::sim {

// Records what would have been heard. A buffer "plays" for its duration on
// virtual time; its completion then runs on a callback queue of its own.
class SimSoundOutput : public SoundOutput {
 public:
  struct Played {
    std::shared_ptr<const PCMBuffer> buffer;
    float volume = 0;
  };
  struct SystemSound {
    std::filesystem::path file;
    float volume = 0;
  };

  explicit SimSoundOutput(QueueFactory& queues, AudioFormat format = AudioFormat::float32(44100, 1));

  AudioFormat outputFormat() const override { return format_; }
  bool isRunning() const override { return running_; }
  void start() override;
  void stop() override;
  void stopPlayer() override;
  bool isPlaying() const override { return finish_.isPending(); }
  void play(std::shared_ptr<const PCMBuffer> buffer, float volume, Completion completion) override;
  void playSystemSound(const std::filesystem::path& file, float volume) override;

  // The next `count` starts throw this error.
  void failNextStarts(int count, SystemError error);

  const std::vector<Played>& played() const { return played_; }
  const std::vector<SystemSound>& systemSounds() const { return systemSounds_; }
  int startCount() const { return startCount_; }
  int stopCount() const { return stopCount_; }
  // Buffers cut off by `stopPlayer` before their end.
  int cutOffCount() const { return cutOffCount_; }

 private:
  AudioFormat format_;
  std::shared_ptr<SerialQueue> callbacks_;
  bool running_ = false;
  WorkItem finish_;
  std::vector<Played> played_;
  std::vector<SystemSound> systemSounds_;
  int startCount_ = 0, stopCount_ = 0, cutOffCount_ = 0;
  int startFailures_ = 0;
  std::optional<SystemError> startError_;
};

}  // namespace vk::sim
