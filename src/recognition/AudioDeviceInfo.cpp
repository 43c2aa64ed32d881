/*
 * Answers questions about the audio hardware from the AudioDevices passed in and turns failed or
 * empty reads into none, false or "unknown". The questions about a default device start at
 * defaultAudioDeviceID, so they share one rule for what counts as having a device. The describe
 * functions join several reads into one piece of text for logging.
 */
#include "recognition/AudioDeviceInfo.h"

#include <numeric>

#include "platform/NumberFormat.h"

namespace vk {

namespace {

bool isBluetooth(const AudioDevices& devices, std::optional<AudioDeviceID> device) {
  if (!device) return false;
  auto type = devices.transportType(*device);
  return type == transport::bluetooth || type == transport::bluetoothLE;
}

// A device name is whatever its owner typed (a headset's Bluetooth name): keep
// control characters out so it cannot break or forge a log line.
std::string printableName(std::string name) {
  // Without the cast, a signed char would make the bytes of a UTF-8 multi-byte character negative,
  // and they would be blanked as control characters.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return name;
}

// Each read stands alone, so one that fails shows as "unknown" without hiding the others. The
// prefix goes before all four labels: "output" with a rate of 44100 gives "outputSR=44100.0".
std::string describe(const AudioDevices& devices, AudioDeviceID device, AudioDirection scope, const char* prefix) {
  auto name = audioDeviceName(devices, device);
  auto rate = devices.nominalSampleRate(device);
  auto channels = audioDeviceChannelCount(devices, device, scope);
  const std::string rateText = rate ? formatFixed(*rate, 1) : "unknown";
  std::string p = prefix;
  return p + "DeviceID=" + std::to_string(device) + " " + p + "DeviceName=" + (name ? printableName(*name) : "unknown") +
         " " + p + "SR=" + rateText + " " + p + "Ch=" + (channels ? std::to_string(*channels) : "unknown");
}

}  // namespace

std::optional<AudioDeviceID> defaultAudioDeviceID(const AudioDevices& devices, AudioDirection direction) {
  auto id = devices.defaultDevice(direction);
  // Id 0 counts as no device, so callers only have to test for none.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

std::optional<AudioDeviceID> defaultInputDeviceID(const AudioDevices& devices) {
  return defaultAudioDeviceID(devices, AudioDirection::input);
}

std::optional<AudioDeviceID> defaultOutputDeviceID(const AudioDevices& devices) {
  return defaultAudioDeviceID(devices, AudioDirection::output);
}

bool isDefaultInputDeviceBluetooth(const AudioDevices& devices) { return isBluetooth(devices, defaultInputDeviceID(devices)); }

bool isDefaultOutputDeviceBluetooth(const AudioDevices& devices) {
  return isBluetooth(devices, defaultOutputDeviceID(devices));
}

std::optional<std::string> audioDeviceName(const AudioDevices& devices, AudioDeviceID device) {
  return devices.name(device);
}

std::optional<int> audioDeviceChannelCount(const AudioDevices& devices, AudioDeviceID device, AudioDirection scope) {
  auto configuration = devices.streamConfiguration(device, scope);
  if (!configuration) return std::nullopt;
  // The uint64_t start value makes the sum run in 64 bits. Two buffers of 2 channels give 4, and a
  // configuration without buffers gives 0, not none.
  return static_cast<int>(std::accumulate(configuration->begin(), configuration->end(), uint64_t{0}));
}

std::string describeInputDevice(const AudioDevices& devices, AudioDeviceID device) {
  return describe(devices, device, AudioDirection::input, "input");
}

std::string describeOutputDevice(const AudioDevices& devices, AudioDeviceID device) {
  return describe(devices, device, AudioDirection::output, "output");
}

std::optional<double> defaultInputNominalSampleRate(const AudioDevices& devices) {
  auto device = defaultInputDeviceID(devices);
  if (!device) return std::nullopt;
  return devices.nominalSampleRate(*device);
}

std::optional<double> defaultInputStreamSampleRate(const AudioDevices& devices) {
  auto device = defaultInputDeviceID(devices);
  if (!device) return std::nullopt;
  auto rate = devices.inputStreamSampleRate(*device);
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!rate || !(*rate > 0)) return std::nullopt;
  return rate;
}

}  // namespace vk
