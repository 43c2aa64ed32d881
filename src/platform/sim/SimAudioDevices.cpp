/*
 * Holds a table of audio devices, the default of each direction and the input state, and notifies
 * listeners when a default or the input state changes. Property reads copy a whole row under the
 * mutex and pick from the copy, so no result refers into the table. Setters release the mutex
 * before they notify, so it is not held while listeners are told.
 */
#include "platform/sim/SimAudioDevices.h"

#include <algorithm>

#include "platform/SystemError.h"

namespace vk::sim {

namespace {
// The hardware's "bad object" status: a listener that was never registered.
constexpr int32_t badObjectStatus = 0x216f626a;  // '!obj'
}  // namespace

// Replaces the whole row of a known id. No listener is told, even if the device is a current
// default.
void SimAudioDevices::setDevice(AudioDeviceID id, SimAudioDevice device) {
  std::lock_guard lock(mutex_);
  devices_[id] = std::move(device);
}

// A default that names this device stays set; property reads for it then come back empty.
void SimAudioDevices::removeDevice(AudioDeviceID id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
}

void SimAudioDevices::setDefault(AudioDirection direction, std::optional<AudioDeviceID> id) {
  {
    std::lock_guard lock(mutex_);
    auto& current = direction == AudioDirection::input ? defaultInput_ : defaultOutput_;
    // Setting the same default again is no change, so listeners are not run.
    if (current == id) return;
    current = id;
  }
  defaultDeviceListeners(direction).notify();
}

void SimAudioDevices::setInputState(AudioInputState state) {
  {
    std::lock_guard lock(mutex_);
    if (inputState_ == state) return;
    inputState_ = state;
  }
  inputStateListeners_.notify();
}

AudioInputState SimAudioDevices::inputState() const {
  std::lock_guard lock(mutex_);
  return inputState_;
}

void SimAudioDevices::setListenerStatus(int32_t add) {
  std::lock_guard lock(mutex_);
  addStatus_ = add;
}

size_t SimAudioDevices::listenerCount(AudioDirection direction) const {
  return direction == AudioDirection::input ? defaultInputListeners_.count() : defaultOutputListeners_.count();
}

std::optional<SimAudioDevice> SimAudioDevices::find(AudioDeviceID id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<AudioDeviceID> SimAudioDevices::defaultDevice(AudioDirection direction) const {
  std::lock_guard lock(mutex_);
  auto id = direction == AudioDirection::input ? defaultInput_ : defaultOutput_;
  // Having no default is answered with device 0, not with an empty result, which callers would
  // take for a failed read.
  return id ? *id : AudioDeviceID{0};
}

std::optional<uint32_t> SimAudioDevices::transportType(AudioDeviceID device) const {
  auto d = find(device);
  // An unknown device and a known one without this value look the same to the caller; the other
  // property reads follow the same pattern.
  return d ? d->transportType : std::nullopt;
}

std::optional<std::string> SimAudioDevices::name(AudioDeviceID device) const {
  auto d = find(device);
  return d ? d->name : std::nullopt;
}

std::optional<std::vector<uint32_t>> SimAudioDevices::streamConfiguration(AudioDeviceID device,
                                                                          AudioDirection scope) const {
  auto d = find(device);
  if (!d) return std::nullopt;
  return scope == AudioDirection::input ? d->inputChannels : d->outputChannels;
}

std::optional<double> SimAudioDevices::nominalSampleRate(AudioDeviceID device) const {
  auto d = find(device);
  return d ? d->nominalSampleRate : std::nullopt;
}

std::optional<double> SimAudioDevices::inputStreamSampleRate(AudioDeviceID device) const {
  auto d = find(device);
  return d ? d->inputStreamSampleRate : std::nullopt;
}

Subscription SimAudioDevices::addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                                       std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    // A status set by the test wins over the check of the arguments below. It stays in force for
    // later calls until it is set back to 0.
    if (addStatus_ != 0) throw SystemError("OSStatus", addStatus_, "cannot add the listener");
  }
  if (!queue || !block) throw SystemError("OSStatus", badObjectStatus, "no queue or block");
  return defaultDeviceListeners(direction).add(std::move(queue), std::move(block));
}

// The status from setListenerStatus does not apply here; only a missing queue or block makes this
// throw.
Subscription SimAudioDevices::addInputStateListener(std::shared_ptr<SerialQueue> queue, std::function<void()> block) {
  if (!queue || !block) throw SystemError("OSStatus", badObjectStatus, "no queue or block");
  return inputStateListeners_.add(std::move(queue), std::move(block));
}

}  // namespace vk::sim
