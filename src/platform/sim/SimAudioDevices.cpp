#include "platform/sim/SimAudioDevices.h"

#include <algorithm>

namespace vk::sim {

namespace {
// The hardware's "bad object" status: a listener that was never registered.
constexpr int32_t badObjectStatus = 0x216f626a;  // '!obj'
}  // namespace

void SimAudioDevices::setDevice(AudioDeviceID id, SimAudioDevice device) {
  std::lock_guard lock(mutex_);
  devices_[id] = std::move(device);
}

void SimAudioDevices::removeDevice(AudioDeviceID id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
}

void SimAudioDevices::setDefault(AudioDirection direction, std::optional<AudioDeviceID> id) {
  std::vector<Listener> toCall;
  {
    std::lock_guard lock(mutex_);
    auto& current = direction == AudioDirection::input ? defaultInput_ : defaultOutput_;
    if (current == id) return;
    current = id;
    for (const auto& l : listeners_)
      if (l.direction == direction) toCall.push_back(l);
  }
  for (const auto& l : toCall) l.queue->async([block = l.block] { (*block)(); });
}

void SimAudioDevices::setListenerStatuses(int32_t add, int32_t remove) {
  std::lock_guard lock(mutex_);
  addStatus_ = add;
  removeStatus_ = remove;
}

size_t SimAudioDevices::listenerCount(AudioDirection direction) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.direction == direction; }));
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
  return id ? *id : AudioDeviceID{0};
}

std::optional<uint32_t> SimAudioDevices::transportType(AudioDeviceID device) const {
  auto d = find(device);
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

int32_t SimAudioDevices::addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                                  ListenerBlock block) {
  std::lock_guard lock(mutex_);
  if (addStatus_ != 0) return addStatus_;
  if (!queue || !block) return badObjectStatus;
  listeners_.push_back({direction, std::move(queue), std::move(block)});
  return 0;
}

int32_t SimAudioDevices::removeDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                                     ListenerBlock block) {
  std::lock_guard lock(mutex_);
  if (removeStatus_ != 0) return removeStatus_;
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.direction == direction && l.queue == queue && l.block == block;
  });
  if (it == listeners_.end()) return badObjectStatus;
  listeners_.erase(it);
  return 0;
}

}  // namespace vk::sim
