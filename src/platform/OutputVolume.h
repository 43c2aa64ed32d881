#pragma once

#include <cstdint>
#include <optional>

#include "platform/AudioDevices.h"

namespace vk {

// The main volume of output devices, as the ducker needs it. Any thread; every
// call asks the hardware again.
class OutputVolume {
 public:
  virtual ~OutputVolume() = default;
  // None when there is no default output device or the read fails.
  virtual std::optional<AudioDeviceID> defaultOutputDevice() const = 0;
  // Whether the device has a main volume that can be written.
  virtual bool hasSettableMainVolume(AudioDeviceID device) const = 0;
  // 0...1; none when the read fails.
  virtual std::optional<float> mainVolume(AudioDeviceID device) const = 0;
  // Returns a status: 0 on success.
  virtual int32_t setMainVolume(AudioDeviceID device, float volume) = 0;
};

}  // namespace vk
