#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/Published.h"

namespace vk {

using AudioDeviceID = uint32_t;

enum class AudioDirection { input, output };

// Four-character codes, as the hardware layer names transport types.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

namespace transport {
constexpr uint32_t builtIn = fourCharCode("bltn");
constexpr uint32_t usb = fourCharCode("usb ");
constexpr uint32_t bluetooth = fourCharCode("blue");
constexpr uint32_t bluetoothLE = fourCharCode("blea");
constexpr uint32_t virtualDevice = fourCharCode("virt");
}  // namespace transport

// Whether anything can be captured at all: the sound server answers and it
// has a default input.
enum class AudioInputState { available, noSoundServer, noMicrophone };

// The audio hardware's properties. Every read asks the hardware again and gives
// none when the read fails; nothing is cached.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  // The system's default device of that direction as the hardware reports it
  // (0 is the unknown object).
  virtual std::optional<AudioDeviceID> defaultDevice(AudioDirection direction) const = 0;
  virtual std::optional<uint32_t> transportType(AudioDeviceID device) const = 0;
  virtual std::optional<std::string> name(AudioDeviceID device) const = 0;
  // The channel count of each buffer of the device's stream configuration in
  // that scope; none when the read fails or the property is empty.
  virtual std::optional<std::vector<uint32_t>> streamConfiguration(AudioDeviceID device,
                                                                   AudioDirection scope) const = 0;
  virtual std::optional<double> nominalSampleRate(AudioDeviceID device) const = 0;
  // The sample rate of the device's input stream format.
  virtual std::optional<double> inputStreamSampleRate(AudioDeviceID device) const = 0;
  // Asks the hardware now; a server that went away and came back is seen again.
  virtual AudioInputState inputState() const = 0;

  // Calls `block` on `queue` whenever the default device of that direction
  // changes, until the subscription is dropped. Throws SystemError, whose code
  // is the hardware's status, when the listener cannot be registered.
  [[nodiscard]] virtual Subscription addDefaultDeviceListener(AudioDirection direction,
                                                              std::shared_ptr<SerialQueue> queue,
                                                              std::function<void()> block) = 0;
  // Calls `block` on `queue` whenever `inputState()` may have become
  // something else (a microphone connected or removed, another default input,
  // the sound server gone), until the subscription is dropped. Changes are
  // heard while the hardware can be reached, and registering does not need
  // it to answer.
  [[nodiscard]] virtual Subscription addInputStateListener(std::shared_ptr<SerialQueue> queue,
                                                           std::function<void()> block) = 0;
};

// One kind of change listener of an `AudioDevices` implementation; any
// thread. A subscription may outlive the list.
class DeviceListeners {
 public:
  DeviceListeners() : state_(std::make_shared<State>()) {}

  [[nodiscard]] Subscription add(std::shared_ptr<SerialQueue> queue, std::function<void()> block) {
    std::lock_guard lock(state_->mutex);
    const uint64_t id = state_->nextID++;
    state_->listeners.push_back({id, std::move(queue), std::make_shared<const std::function<void()>>(std::move(block))});
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      std::erase_if(state->listeners, [id](const Listener& l) { return l.id == id; });
    });
  }
  // Posts the block of every listener onto its queue.
  void notify() const {
    std::vector<Listener> toCall;
    {
      std::lock_guard lock(state_->mutex);
      toCall = state_->listeners;
    }
    for (const auto& l : toCall) l.queue->async([block = l.block] { (*block)(); });
  }
  size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->listeners.size();
  }

 private:
  struct Listener {
    uint64_t id;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const std::function<void()>> block;
  };
  struct State {
    std::mutex mutex;
    std::vector<Listener> listeners;
    uint64_t nextID = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vk
