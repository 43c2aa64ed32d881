#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AudioDevices.h"
#include "platform/OutputVolume.h"
#include "platform/linux/PulseConnection.h"

namespace vk::linux_backend {

// Sinks and sources have index spaces of their own; a device identifier keeps
// the direction in its top bit and the index plus one below it, so 0 stays the
// unknown object.
AudioDeviceID pulseDeviceID(AudioDirection direction, uint32_t index);
std::optional<std::pair<AudioDirection, uint32_t>> pulseDeviceIndex(AudioDeviceID device);

// The transport of a sink or source from its name and "device.bus" property:
// Bluetooth when the bus is "bluetooth" or the name starts with "bluez", USB
// for "usb", virtual without a bus (null sinks, monitors, network), built in
// for any other bus.
uint32_t pulseTransportType(std::string_view name, std::string_view bus);

// A sink's main volume as a fraction of the server's normal volume, as the
// desktop's volume slider shows it: 1 is 100 %. It goes above 1 when the user
// boosted the sink, so restoring a saved value gives back exactly that.
float pulseVolumeFraction(uint32_t volume);
// The server's volume for a fraction; negative or not-a-number is silence and
// the server's maximum caps it.
uint32_t pulseVolumeFromFraction(float fraction);

// The audio hardware as the sound server sees it: the default sink and source,
// their names, channels and rates, the sink's main volume, and default-device
// and input-state change notifications from the server's subscription.
class PulseAudioDevices : public AudioDevices, public OutputVolume {
 public:
  explicit PulseAudioDevices(std::optional<std::string> server = std::nullopt);
  ~PulseAudioDevices() override;

  // AudioDevices
  std::optional<AudioDeviceID> defaultDevice(AudioDirection direction) const override;
  std::optional<uint32_t> transportType(AudioDeviceID device) const override;
  std::optional<std::string> name(AudioDeviceID device) const override;
  std::optional<std::vector<uint32_t>> streamConfiguration(AudioDeviceID device, AudioDirection scope) const override;
  std::optional<double> nominalSampleRate(AudioDeviceID device) const override;
  std::optional<double> inputStreamSampleRate(AudioDeviceID device) const override;
  AudioInputState inputState() const override;
  // Fails (PA_ERR_CONNECTIONREFUSED) when the server cannot be reached.
  Subscription addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                        std::function<void()> block) override;
  Subscription addInputStateListener(std::shared_ptr<SerialQueue> queue, std::function<void()> block) override;

  // OutputVolume
  std::optional<AudioDeviceID> defaultOutputDevice() const override;
  bool hasSettableMainVolume(AudioDeviceID device) const override;
  std::optional<float> mainVolume(AudioDeviceID device) const override;
  int32_t setMainVolume(AudioDeviceID device, float volume) override;

 private:
  std::optional<PulseDevice> device(AudioDeviceID id) const;
  void subscribe(pa_context* context);
  // Loop thread: asks for the defaults, then for the default source. One
  // round at a time, however many events come: a change during a round
  // takes one more round after it.
  void refresh(pa_context* context);
  void refreshDone(pa_context* context);
  static void serverChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
  static void defaultsArrived(pa_context* context, const pa_server_info* info, void* self);
  static void defaultSourceArrived(pa_context* context, const pa_source_info* info, int eol, void* self);
  // Loop thread: compare with what was known so far and tell the listeners.
  void defaultsNow(const PulseDefaults& defaults);
  void inputStateNow(AudioInputState state);
  DeviceListeners& defaultDeviceListeners(AudioDirection direction) {
    return direction == AudioDirection::input ? defaultInputListeners_ : defaultOutputListeners_;
  }

  DeviceListeners defaultInputListeners_, defaultOutputListeners_, inputStateListeners_;
  // Loop lock.
  std::optional<PulseDefaults> knownDefaults_;
  std::optional<AudioInputState> knownInputState_;
  bool refreshing_ = false, refreshAgain_ = false;
  bool defaultSourceFound_ = false;
  // Last, so that it goes first: no callback of its loop runs on the members above once they are gone.
  mutable PulseConnection connection_;
};

}  // namespace vk::linux_backend
