#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Defaults.h"
#include "platform/MainQueue.h"
#include "platform/OutputVolume.h"

namespace vk {

enum class AudioDuckerPhase { idle, ducking, ducked, restoring };

enum class AudioDuckerTransitionKind { duck, restore };

struct AudioDuckerTransitionPlan {
  AudioDuckerTransitionKind kind = AudioDuckerTransitionKind::duck;
  float startVolume = 0;
  float targetVolume = 0;
  AudioDeviceID deviceID = 0;
  float savedVolume = 0;
};

// What the ducker remembers between lowering and restoring: the level before
// the first lowering and the device it came from, so repeated lowering never
// ratchets down and the restore finds the right device.
struct AudioDuckerStateMachine {
  AudioDuckerPhase phase = AudioDuckerPhase::idle;
  std::optional<float> savedVolume;
  std::optional<float> duckedVolume;
  std::optional<AudioDeviceID> deviceID;

  // 40 % of the saved level, not below 0.08, and never above the saved level.
  static float duckedLevel(float savedVolume);

  AudioDuckerTransitionPlan planDuck(float currentVolume, AudioDeviceID device);
  // None when nothing was lowered.
  std::optional<AudioDuckerTransitionPlan> planRestore(float currentVolume, AudioDeviceID device);
  void complete(const AudioDuckerTransitionPlan& plan);
  void reset() { *this = AudioDuckerStateMachine{}; }
};

// The volumes a transition writes, the smoothstep from start to target in
// eleven steps ending exactly at the target; empty when the two are within 0.005.
std::vector<float> audioDuckerRamp(float startVolume, float targetVolume);

// Lowers the default output's main volume while the user dictates and brings it
// back afterwards, each as a short ramp on a queue of its own.
class AudioDucker : public std::enable_shared_from_this<AudioDucker> {
 public:
  static constexpr double rampStepSeconds = 1.0 / 60.0;

  static std::shared_ptr<AudioDucker> create(std::shared_ptr<OutputVolume> volume, QueueFactory& queues,
                                             const Defaults& defaults);

  // Only lowering obeys it; restoring always runs. The menu keeps it in step
  // with "lowerVolumeEnabled".
  bool isEnabled() const { return isEnabled_; }
  void setEnabled(bool enabled) { isEnabled_ = enabled; }

  // Both wait on the ducker's queue until the first step of the ramp has been
  // written; the rest follows on that queue. Never call them from it.
  void duck(uint64_t sessionID, const std::string& source, const std::string& reason);
  void restore(uint64_t sessionID, const std::string& source, const std::string& reason);

  // For inspection; waits on the queue.
  AudioDuckerStateMachine state();

 private:
  struct LogContext {
    uint64_t sessionID = 0;
    std::string source;
    std::string reason;
  };
  struct ActiveTransition {
    uint64_t generation = 0;
    AudioDuckerTransitionPlan plan;
    LogContext context;
    std::vector<float> ramp;
    int appliedStepCount = 0;
  };

  AudioDucker(std::shared_ptr<OutputVolume> volume, std::shared_ptr<SerialQueue> queue, bool enabled);
  // Queue only, from here on.
  void duckOnQueue(const LogContext& context);
  void restoreOnQueue(const LogContext& context);
  bool deviceIsWritable(AudioDeviceID device, const char* skippedWhat);
  void resetAndDrop();
  void begin(const AudioDuckerTransitionPlan& plan, const LogContext& context);
  void writeStep(size_t index, uint64_t generation);
  void complete(uint64_t generation);
  void logTransition(const char* event, const AudioDuckerTransitionPlan& plan, const LogContext& context);

  std::shared_ptr<OutputVolume> volume_;
  std::shared_ptr<SerialQueue> workQueue_;
  std::atomic<bool> isEnabled_;
  AudioDuckerStateMachine stateMachine_;
  std::optional<ActiveTransition> activeTransition_;
  uint64_t transitionGeneration_ = 0;
  bool didLogUnsupportedDevice_ = false;
  WorkItem nextStep_;
};

}  // namespace vk
