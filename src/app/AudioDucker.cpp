/*
 * Lowers the main volume of an output device and later brings it back in small timed steps. A
 * request runs on the serial work queue, where the state machine turns the volume just read into a
 * plan. The plan becomes a ramp whose first step is written at once and whose later steps are
 * delayed blocks on the same queue. Only a finished ramp is reported back to the state machine, so
 * an interrupted one leaves the remembered level in place.
 */
#include "app/AudioDucker.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/Log.h"
#include "platform/NumberFormat.h"

namespace vk {

namespace {

constexpr float duckFactor = 0.4f;
constexpr float duckFloor = 0.08f;
// Shared by planDuck and audioDuckerRamp, so a duck is planned as already ducked in the same cases
// where its ramp comes out empty.
constexpr float closeEnough = 0.005f;
constexpr int rampSteps = 11;

const char* kindName(AudioDuckerTransitionKind kind) {
  return kind == AudioDuckerTransitionKind::duck ? "duck" : "restore";
}

}  // namespace

// A saved 0.5 gives 0.2, a saved 0.1 is held at the floor of 0.08, and a saved 0.05 stays at 0.05.
float AudioDuckerStateMachine::duckedLevel(float savedVolume) {
  // The floor keeps speech audible, but must not lift a volume that was already lower.
  return std::min(savedVolume, std::max(duckFloor, savedVolume * duckFactor));
}

AudioDuckerTransitionPlan AudioDuckerStateMachine::planDuck(float currentVolume, AudioDeviceID device) {
  // Only the first duck records the level. With 0.5 saved and the device now at 0.2, a second duck
  // still aims at 0.2 instead of lowering again to 0.08.
  if (!savedVolume) savedVolume = currentVolume;
  if (!deviceID) deviceID = device;
  float target = duckedLevel(*savedVolume);
  duckedVolume = target;
  phase = std::fabs(currentVolume - target) <= closeEnough ? AudioDuckerPhase::ducked : AudioDuckerPhase::ducking;
  return {AudioDuckerTransitionKind::duck, currentVolume, target, *deviceID, *savedVolume};
}

std::optional<AudioDuckerTransitionPlan> AudioDuckerStateMachine::planRestore(float currentVolume,
                                                                              AudioDeviceID device) {
  // The saved level is read but not cleared here, so a duck that interrupts the restore still
  // works from the original volume.
  if (!savedVolume) return std::nullopt;
  phase = AudioDuckerPhase::restoring;
  return AudioDuckerTransitionPlan{AudioDuckerTransitionKind::restore, currentVolume, *savedVolume, device,
                                   *savedVolume};
}

void AudioDuckerStateMachine::complete(const AudioDuckerTransitionPlan& plan) {
  if (plan.kind == AudioDuckerTransitionKind::restore) {
    reset();
    return;
  }
  phase = AudioDuckerPhase::ducked;
  duckedVolume = plan.targetVolume;
  // Values remembered earlier win; the plan only fills in what is absent.
  if (!savedVolume) savedVolume = plan.savedVolume;
  if (!deviceID) deviceID = plan.deviceID;
}

std::vector<float> audioDuckerRamp(float startVolume, float targetVolume) {
  // An empty ramp means there is nothing to write, and begin then completes the transition
  // directly.
  if (std::fabs(targetVolume - startVolume) <= closeEnough) return {};
  std::vector<float> ramp;
  for (int i = 1; i <= rampSteps; ++i) {
    double t = static_cast<double>(i) / rampSteps;
    // Eases in and out: from 0.5 to 0.2 the first step only reaches about 0.493, while the sixth
    // is at about 0.330.
    double eased = t * t * (3 - 2 * t);
    ramp.push_back(static_cast<float>(startVolume + (targetVolume - startVolume) * eased));
  }
  // Pins the end to the exact target, which float rounding in the sum could miss slightly.
  ramp.back() = targetVolume;
  return ramp;
}

std::shared_ptr<AudioDucker> AudioDucker::create(std::shared_ptr<OutputVolume> volume, QueueFactory& queues,
                                                 const Defaults& defaults) {
  auto stored = defaults.object("lowerVolumeEnabled");
  // Only a stored boolean false turns ducking off; a missing value or one of another type leaves
  // it on.
  bool enabled = !(stored && stored->is_boolean()) || stored->get<bool>();
  return std::shared_ptr<AudioDucker>(new AudioDucker(
      std::move(volume), queues.makeSerialQueue("com.vantrelkesto.VantrelKesto.audioDucker"), enabled));
}

AudioDucker::AudioDucker(std::shared_ptr<OutputVolume> volume, std::shared_ptr<SerialQueue> queue, bool enabled)
    : volume_(std::move(volume)), workQueue_(std::move(queue)), isEnabled_(enabled) {}

void AudioDucker::duck(uint64_t sessionID, const std::string& source, const std::string& reason) {
  LogContext context{sessionID, source, reason};
  // Capturing the context by reference relies on sync returning only after the block has run.
  workQueue_->sync([this, &context] { duckOnQueue(context); });
}

void AudioDucker::restore(uint64_t sessionID, const std::string& source, const std::string& reason) {
  LogContext context{sessionID, source, reason};
  workQueue_->sync([this, &context] { restoreOnQueue(context); });
}

AudioDuckerStateMachine AudioDucker::state() {
  AudioDuckerStateMachine copy;
  workQueue_->sync([this, &copy] { copy = stateMachine_; });
  return copy;
}

void AudioDucker::duckOnQueue(const LogContext& context) {
  // The setting gates lowering only. Restoring does not look at it, so a volume already lowered
  // can still come back.
  if (!isEnabled_) return;
  // While a lowering is remembered, its device stays the one we work on: reading
  // a newer default's volume and ramping the old device from it would first
  // raise the old device to that level.
  auto device = stateMachine_.deviceID ? stateMachine_.deviceID : volume_->defaultOutputDevice();
  if (!device) {
    log("AudioDucker: failed to get default output device");
    return;
  }
  if (!deviceIsWritable(*device, "duck")) return;
  auto current = volume_->mainVolume(*device);
  if (!current) {
    log("AudioDucker: failed to read volume");
    return;
  }
  didLogUnsupportedDevice_ = false;
  // Planned only after the device and its volume have been read, so a failure above leaves the
  // state machine untouched.
  auto plan = stateMachine_.planDuck(*current, *device);
  logTransition("duckRequested", plan, context);
  begin(plan, context);
}

// Works on the device that was lowered, even if the default output has changed since. Without a
// usable device the remembered state is given up, whereas a failed volume read keeps it for a
// later attempt.
void AudioDucker::restoreOnQueue(const LogContext& context) {
  auto device = stateMachine_.deviceID ? stateMachine_.deviceID : volume_->defaultOutputDevice();
  if (!device) {
    log("AudioDucker: failed to get output device for unduck");
    resetAndDrop();
    return;
  }
  if (!deviceIsWritable(*device, "unduck")) {
    resetAndDrop();
    return;
  }
  auto current = volume_->mainVolume(*device);
  if (!current) return;
  // Starting from the volume just read lets a restore take over a half-finished duck without a
  // jump, for example from 0.37 back up to 0.5.
  auto plan = stateMachine_.planRestore(*current, *device);
  if (!plan) return;  // nothing was lowered
  didLogUnsupportedDevice_ = false;
  logTransition("restoreRequested", *plan, context);
  begin(*plan, context);
}

bool AudioDucker::deviceIsWritable(AudioDeviceID device, const char* skippedWhat) {
  if (volume_->hasSettableMainVolume(device)) return true;
  // Logs once per run of refusals; a request that gets as far as a plan clears the flag again.
  if (!didLogUnsupportedDevice_) {
    log(std::string("AudioDucker: output device does not support writable main volume; skipping ") + skippedWhat);
    didLogUnsupportedDevice_ = true;
  }
  return false;
}

void AudioDucker::resetAndDrop() {
  stateMachine_.reset();
  // A ramp step still pending then finds no active transition and stops.
  activeTransition_.reset();
}

void AudioDucker::begin(const AudioDuckerTransitionPlan& plan, const LogContext& context) {
  // A ramp still running is superseded: its next step finds another generation.
  uint64_t generation = ++transitionGeneration_;
  activeTransition_ = ActiveTransition{generation, plan, context, audioDuckerRamp(plan.startVolume, plan.targetVolume), 0};
  if (activeTransition_->ramp.empty()) {
    complete(generation);
    return;
  }
  writeStep(0, generation);
}

void AudioDucker::writeStep(size_t index, uint64_t generation) {
  // Stops a delayed step whose ramp was dropped or replaced while it waited.
  if (!activeTransition_ || activeTransition_->generation != generation) return;
  auto& transition = *activeTransition_;
  float value = transition.ramp[index];
  int32_t status = volume_->setMainVolume(transition.plan.deviceID, value);
  if (status != 0) {
    const auto& c = transition.context;
    log("AudioDucker: transitionStepFailed session=" + std::to_string(c.sessionID) + " source=" + c.source +
        " reason=" + c.reason + " kind=" + kindName(transition.plan.kind) +
        " deviceID=" + std::to_string(transition.plan.deviceID) + " attemptedVolume=" + formatShortest(value) +
        " status=" + std::to_string(status));
    // The state machine keeps its saved level, so a later restore still gets back there.
    activeTransition_.reset();
    return;
  }
  ++transition.appliedStepCount;
  if (index + 1 >= transition.ramp.size()) {
    complete(generation);
    return;
  }
  // A pending step does not keep the ducker alive; if it is destroyed in the middle of a ramp, the
  // remaining steps are not written.
  std::weak_ptr<AudioDucker> weak = weak_from_this();
  nextStep_ = workQueue_->asyncAfter(rampStepSeconds, [weak, index, generation] {
    if (auto self = weak.lock()) self->writeStep(index + 1, generation);
  });
}

void AudioDucker::complete(uint64_t generation) {
  if (!activeTransition_ || activeTransition_->generation != generation) return;
  // Moved out before the reset, because the plan and context are still needed below.
  const auto transition = std::move(*activeTransition_);
  activeTransition_.reset();
  stateMachine_.complete(transition.plan);
  logTransition(transition.plan.kind == AudioDuckerTransitionKind::duck ? "duckApplied" : "restoreApplied",
                transition.plan, transition.context);
}

// The currentVolume logged is the level at which the plan started, also in the applied events,
// where the device has already reached the target.
void AudioDucker::logTransition(const char* event, const AudioDuckerTransitionPlan& plan, const LogContext& context) {
  log(std::string("AudioDucker: ") + event + " session=" + std::to_string(context.sessionID) +
      " source=" + context.source + " reason=" + context.reason + " deviceID=" + std::to_string(plan.deviceID) +
      " currentVolume=" + formatShortest(plan.startVolume) + " targetVolume=" + formatShortest(plan.targetVolume));
}

}  // namespace vk
