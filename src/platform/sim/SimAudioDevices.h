#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioDevices.h"

namespace vk::sim {

// One row of the simulated device table; an absent value is a failed read.
struct SimAudioDevice {
  std::optional<std::string> name;
  std::optional<uint32_t> transportType = transport::builtIn;
  std::optional<std::vector<uint32_t>> inputChannels;
  std::optional<std::vector<uint32_t>> outputChannels;
  std::optional<double> nominalSampleRate;
  std::optional<double> inputStreamSampleRate;
};

// A table of devices with a default input and output that the test changes.
// A change runs the listeners of that direction on their queues.
class SimAudioDevices : public AudioDevices {
 public:
  void setDevice(AudioDeviceID id, SimAudioDevice device);
  void removeDevice(AudioDeviceID id);
  // None: the hardware has no default device of that direction.
  void setDefault(AudioDirection direction, std::optional<AudioDeviceID> id);
  // Whether the capture could hear anything; the scripted microphone plays
  // regardless, as a real one would not. A change runs the input-state listeners.
  void setInputState(AudioInputState state);
  // The status the next default-device registrations fail with (0 succeeds).
  void setListenerStatus(int32_t add);
  size_t listenerCount(AudioDirection direction) const;

  std::optional<AudioDeviceID> defaultDevice(AudioDirection direction) const override;
  std::optional<uint32_t> transportType(AudioDeviceID device) const override;
  std::optional<std::string> name(AudioDeviceID device) const override;
  std::optional<std::vector<uint32_t>> streamConfiguration(AudioDeviceID device, AudioDirection scope) const override;
  std::optional<double> nominalSampleRate(AudioDeviceID device) const override;
  std::optional<double> inputStreamSampleRate(AudioDeviceID device) const override;
  AudioInputState inputState() const override;
  Subscription addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                        std::function<void()> block) override;
  Subscription addInputStateListener(std::shared_ptr<SerialQueue> queue, std::function<void()> block) override;

 private:
  std::optional<SimAudioDevice> find(AudioDeviceID id) const;
  DeviceListeners& defaultDeviceListeners(AudioDirection direction) {
    return direction == AudioDirection::input ? defaultInputListeners_ : defaultOutputListeners_;
  }

  mutable std::mutex mutex_;
  std::map<AudioDeviceID, SimAudioDevice> devices_;
  std::optional<AudioDeviceID> defaultInput_, defaultOutput_;
  AudioInputState inputState_ = AudioInputState::available;
  DeviceListeners defaultInputListeners_, defaultOutputListeners_, inputStateListeners_;
  int32_t addStatus_ = 0;
};

}  // namespace vk::sim
