#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/OutputVolume.h"

namespace vk::sim {

// A table of output devices with volumes, and the default the test switches.
class SimOutputVolume : public OutputVolume {
 public:
  struct Device {
    float volume = 1;
    bool settable = true;
    bool readFails = false;
    int32_t writeStatus = 0;  // anything but 0 makes every write fail
  };
  struct Write {
    AudioDeviceID device;
    float volume;
  };

  void setDevice(AudioDeviceID id, Device device);
  void removeDevice(AudioDeviceID id);
  void setDefault(std::optional<AudioDeviceID> id);
  // The volume as the hardware holds it (as a user's own change would set it).
  void setVolume(AudioDeviceID id, float volume);
  std::optional<float> volume(AudioDeviceID id) const;
  void setWriteStatus(AudioDeviceID id, int32_t status);
  std::vector<Write> writes() const;
  void clearWrites();

  std::optional<AudioDeviceID> defaultOutputDevice() const override;
  bool hasSettableMainVolume(AudioDeviceID device) const override;
  std::optional<float> mainVolume(AudioDeviceID device) const override;
  int32_t setMainVolume(AudioDeviceID device, float volume) override;

 private:
  mutable std::mutex mutex_;
  std::map<AudioDeviceID, Device> devices_;
  std::optional<AudioDeviceID> default_;
  std::vector<Write> writes_;
};

}  // namespace vk::sim
