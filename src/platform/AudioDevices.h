#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainQueue.h"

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

// The audio hardware's properties. Every read asks the hardware again and gives
// none when the read fails; nothing is cached.
class AudioDevices {
 public:
  using ListenerBlock = std::shared_ptr<const std::function<void()>>;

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

  // Calls the block on `queue` whenever the default device of that direction
  // changes. Returns a status: 0 on success. Removal needs the same queue and block.
  virtual int32_t addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                           ListenerBlock block) = 0;
  virtual int32_t removeDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                              ListenerBlock block) = 0;
};

}  // namespace vk
