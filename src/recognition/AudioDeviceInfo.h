#pragma once

#include <optional>
#include <string>

#include "platform/AudioDevices.h"

namespace vk {

// Questions about the audio hardware, asked afresh on every call from any thread.
// A failed read gives none (false for the Bluetooth tests).

// The default device of that direction; none when the read fails or names no device.
std::optional<AudioDeviceID> defaultAudioDeviceID(const AudioDevices& devices, AudioDirection direction);
std::optional<AudioDeviceID> defaultInputDeviceID(const AudioDevices& devices);
std::optional<AudioDeviceID> defaultOutputDeviceID(const AudioDevices& devices);

// Bluetooth or Bluetooth LE transport of the default device.
bool isDefaultInputDeviceBluetooth(const AudioDevices& devices);
bool isDefaultOutputDeviceBluetooth(const AudioDevices& devices);

std::optional<std::string> audioDeviceName(const AudioDevices& devices, AudioDeviceID device);
// The channels of every buffer of the device's stream configuration in the scope.
std::optional<int> audioDeviceChannelCount(const AudioDevices& devices, AudioDeviceID device, AudioDirection scope);

// "inputDeviceID=… inputDeviceName=… inputSR=48000.0 inputCh=…", "unknown" for what cannot be read.
std::string describeInputDevice(const AudioDevices& devices, AudioDeviceID device);
std::string describeOutputDevice(const AudioDevices& devices, AudioDeviceID device);

std::optional<double> defaultInputNominalSampleRate(const AudioDevices& devices);
// The rate of the default input's stream format; none unless above 0.
std::optional<double> defaultInputStreamSampleRate(const AudioDevices& devices);

}  // namespace vk
