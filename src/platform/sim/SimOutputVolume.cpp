/*
 * One mutex guards the device table, the default and the write log, and readers get copies, so
 * nothing returned points into guarded state. A volume can change in two ways: `setVolume` changes
 * it directly and is not logged, while `setMainVolume` can fail with a status and logs each write
 * that succeeds.
 */
#include "platform/sim/SimOutputVolume.h"

namespace vk::sim {

void SimOutputVolume::setDevice(AudioDeviceID id, Device device) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so an earlier volume or write status for this device is lost.
  devices_[id] = device;
}

void SimOutputVolume::removeDevice(AudioDeviceID id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
  // Without this the default would go on naming a device that has left the table.
  if (default_ == id) default_.reset();
}

void SimOutputVolume::setDefault(std::optional<AudioDeviceID> id) {
  std::lock_guard lock(mutex_);
  default_ = id;
}

void SimOutputVolume::setVolume(AudioDeviceID id, float volume) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.volume = volume;
}

std::optional<float> SimOutputVolume::volume(AudioDeviceID id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.volume;
}

void SimOutputVolume::setWriteStatus(AudioDeviceID id, int32_t status) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.writeStatus = status;
}

std::vector<SimOutputVolume::Write> SimOutputVolume::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void SimOutputVolume::clearWrites() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}

std::optional<AudioDeviceID> SimOutputVolume::defaultOutputDevice() const {
  std::lock_guard lock(mutex_);
  return default_;
}

bool SimOutputVolume::hasSettableMainVolume(AudioDeviceID device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.settable;
}

std::optional<float> SimOutputVolume::mainVolume(AudioDeviceID device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  // `readFails` affects this read only; `volume` still reports what the device holds.
  if (it == devices_.end() || it->second.readFails) return std::nullopt;
  return it->second.volume;
}

int32_t SimOutputVolume::setMainVolume(AudioDeviceID device, float volume) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return static_cast<int32_t>(fourCharCode("!obj"));  // the hardware's "bad object" status
  // A failed write leaves both the volume and the log untouched.
  if (it->second.writeStatus != 0) return it->second.writeStatus;
  it->second.volume = volume;
  writes_.push_back({device, volume});
  return 0;
}

}  // namespace vk::sim
