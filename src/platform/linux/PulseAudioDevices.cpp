#include "platform/linux/PulseAudioDevices.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/SystemError.h"

namespace vk::linux_backend {

namespace {
constexpr AudioDeviceID inputBit = 0x80000000u;
constexpr uint32_t largestIndex = inputBit - 2;  // index + 1 must stay below the direction bit
}  // namespace

AudioDeviceID pulseDeviceID(AudioDirection direction, uint32_t index) {
  if (index > largestIndex) return 0;
  const AudioDeviceID id = index + 1;
  return direction == AudioDirection::input ? id | inputBit : id;
}

std::optional<std::pair<AudioDirection, uint32_t>> pulseDeviceIndex(AudioDeviceID device) {
  const uint32_t number = device & ~inputBit;
  if (number == 0) return std::nullopt;
  return std::make_pair((device & inputBit) ? AudioDirection::input : AudioDirection::output, number - 1);
}

uint32_t pulseTransportType(std::string_view name, std::string_view bus) {
  if (bus == "bluetooth" || name.starts_with("bluez")) return transport::bluetooth;
  if (bus == "usb") return transport::usb;
  if (bus.empty()) return transport::virtualDevice;
  return transport::builtIn;
}

float pulseVolumeFraction(uint32_t volume) {
  return static_cast<float>(static_cast<double>(volume) / PA_VOLUME_NORM);
}

uint32_t pulseVolumeFromFraction(float fraction) {
  if (!(fraction > 0)) return PA_VOLUME_MUTED;
  const double scaled = std::round(static_cast<double>(fraction) * PA_VOLUME_NORM);
  return static_cast<uint32_t>(std::min(scaled, static_cast<double>(PA_VOLUME_MAX)));
}

PulseAudioDevices::PulseAudioDevices(std::optional<std::string> server)
    : connection_(std::move(server), "Vantrel Kesto devices") {
  connection_.setOnReady([this](pa_context* context) { subscribe(context); });
  connection_.setOnLost([this] {
    // The server is gone, and with it both defaults and the microphone; its
    // unanswered questions are gone too.
    refreshing_ = refreshAgain_ = false;
    defaultsNow(PulseDefaults{});
    knownDefaults_.reset();
    inputStateNow(AudioInputState::noSoundServer);
  });
}

PulseAudioDevices::~PulseAudioDevices() {
  PulseConnection::Locked lock(connection_);
  connection_.setOnReady(nullptr);
  connection_.setOnLost(nullptr);
}

std::optional<PulseDevice> PulseAudioDevices::device(AudioDeviceID id) const {
  auto index = pulseDeviceIndex(id);
  if (!index) return std::nullopt;
  return connection_.deviceByIndex(index->first, index->second);
}

std::optional<AudioDeviceID> PulseAudioDevices::defaultDevice(AudioDirection direction) const {
  auto defaults = connection_.defaults();
  if (!defaults) return std::nullopt;
  const std::string& name = direction == AudioDirection::input ? defaults->sourceName : defaults->sinkName;
  // A default the server names but no longer has is the unknown object.
  auto found = connection_.deviceByName(direction, name);
  return found ? pulseDeviceID(direction, found->index) : AudioDeviceID{0};
}

// A server without sources names a default source it does not have, or none.
AudioInputState PulseAudioDevices::inputState() const {
  auto defaults = connection_.defaults();
  if (!defaults) return AudioInputState::noSoundServer;
  if (defaults->sourceName.empty() || !connection_.deviceByName(AudioDirection::input, defaults->sourceName))
    return AudioInputState::noMicrophone;
  return AudioInputState::available;
}

std::optional<uint32_t> PulseAudioDevices::transportType(AudioDeviceID id) const {
  auto found = device(id);
  if (!found) return std::nullopt;
  return pulseTransportType(found->name, found->bus);
}

std::optional<std::string> PulseAudioDevices::name(AudioDeviceID id) const {
  auto found = device(id);
  if (!found) return std::nullopt;
  return found->description.empty() ? found->name : found->description;
}

std::optional<std::vector<uint32_t>> PulseAudioDevices::streamConfiguration(AudioDeviceID id,
                                                                            AudioDirection scope) const {
  auto found = device(id);
  // A sink has no input streams and a source no output streams.
  if (!found || found->direction != scope || found->sampleFormat.channels == 0) return std::nullopt;
  return std::vector<uint32_t>{found->sampleFormat.channels};
}

std::optional<double> PulseAudioDevices::nominalSampleRate(AudioDeviceID id) const {
  auto found = device(id);
  if (!found) return std::nullopt;
  return static_cast<double>(found->sampleFormat.rate);
}

std::optional<double> PulseAudioDevices::inputStreamSampleRate(AudioDeviceID id) const {
  auto found = device(id);
  if (!found || found->direction != AudioDirection::input) return std::nullopt;
  return static_cast<double>(found->sampleFormat.rate);
}

// MARK: change notifications

void PulseAudioDevices::subscribe(pa_context* context) {
  pa_context_set_subscribe_callback(context, &PulseAudioDevices::serverChanged, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
  if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr))
    pa_operation_unref(operation);
  refresh(context);
}

void PulseAudioDevices::refresh(pa_context* context) {
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  pa_operation* operation = pa_context_get_server_info(context, &PulseAudioDevices::defaultsArrived, this);
  refreshing_ = operation != nullptr;
  if (operation) pa_operation_unref(operation);
}

void PulseAudioDevices::refreshDone(pa_context* context) {
  refreshing_ = false;
  if (std::exchange(refreshAgain_, false)) refresh(context);
}

// A source's own changes (its volume, its state) say nothing of whether there
// is one: only its coming and going do.
void PulseAudioDevices::serverChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* self) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE))
    static_cast<PulseAudioDevices*>(self)->refresh(context);
}

void PulseAudioDevices::defaultsArrived(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<PulseAudioDevices*>(userdata);
  if (!info) return self->refreshDone(context);
  const PulseDefaults defaults{info->default_sink_name ? info->default_sink_name : "",
                               info->default_source_name ? info->default_source_name : ""};
  self->defaultsNow(defaults);
  self->defaultSourceFound_ = false;
  pa_operation* operation =
      defaults.sourceName.empty()
          ? nullptr
          : pa_context_get_source_info_by_name(context, defaults.sourceName.c_str(),
                                               &PulseAudioDevices::defaultSourceArrived, self);
  if (!operation) {
    self->inputStateNow(AudioInputState::noMicrophone);
    return self->refreshDone(context);
  }
  pa_operation_unref(operation);
}

// Once with the source and once more at the end of the list, or only once
// with an error when the server has no source of that name.
void PulseAudioDevices::defaultSourceArrived(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* self = static_cast<PulseAudioDevices*>(userdata);
  if (info) self->defaultSourceFound_ = true;
  if (eol == 0) return;
  self->inputStateNow(self->defaultSourceFound_ ? AudioInputState::available : AudioInputState::noMicrophone);
  self->refreshDone(context);
}

void PulseAudioDevices::defaultsNow(const PulseDefaults& defaults) {
  const std::optional<PulseDefaults> before = knownDefaults_;
  knownDefaults_ = defaults;
  if (!before) return;
  if (before->sourceName != defaults.sourceName) defaultInputListeners_.notify();
  if (before->sinkName != defaults.sinkName) defaultOutputListeners_.notify();
}

// The first state learnt is told too: a listener may have asked before it.
void PulseAudioDevices::inputStateNow(AudioInputState state) {
  if (std::exchange(knownInputState_, state) != state) inputStateListeners_.notify();
}

Subscription PulseAudioDevices::addDefaultDeviceListener(AudioDirection direction, std::shared_ptr<SerialQueue> queue,
                                                         std::function<void()> block) {
  if (!queue || !block) throw SystemError("PulseAudio", PA_ERR_INVALID, "no queue or block");
  {
    // Connecting subscribes; a server that cannot be reached cannot be watched.
    PulseConnection::Locked lock(connection_);
    if (!connection_.readyContext(nullptr))
      throw SystemError("PulseAudio", PA_ERR_CONNECTIONREFUSED, "the sound server cannot be reached");
  }
  // A change is told against the defaults as they are now, not as they
  // become once the subscription's first answer arrives.
  const auto current = connection_.defaults();
  {
    PulseConnection::Locked lock(connection_);
    if (!knownDefaults_ && current) knownDefaults_ = current;
  }
  return defaultDeviceListeners(direction).add(std::move(queue), std::move(block));
}

Subscription PulseAudioDevices::addInputStateListener(std::shared_ptr<SerialQueue> queue,
                                                      std::function<void()> block) {
  if (!queue || !block) throw SystemError("PulseAudio", PA_ERR_INVALID, "no queue or block");
  return inputStateListeners_.add(std::move(queue), std::move(block));
}

// MARK: output volume

std::optional<AudioDeviceID> PulseAudioDevices::defaultOutputDevice() const {
  auto id = defaultDevice(AudioDirection::output);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

bool PulseAudioDevices::hasSettableMainVolume(AudioDeviceID id) const {
  // Every sink of the server has a volume a client may set.
  auto found = device(id);
  return found && found->direction == AudioDirection::output;
}

std::optional<float> PulseAudioDevices::mainVolume(AudioDeviceID id) const {
  auto found = device(id);
  if (!found || found->direction != AudioDirection::output || !pa_cvolume_valid(&found->volume)) return std::nullopt;
  // The loudest channel is the main volume; scaling to it keeps the balance.
  return pulseVolumeFraction(pa_cvolume_max(&found->volume));
}

int32_t PulseAudioDevices::setMainVolume(AudioDeviceID id, float volume) {
  if (!std::isfinite(volume)) return PA_ERR_INVALID;
  auto found = device(id);
  if (!found || found->direction != AudioDirection::output) return PA_ERR_NOENTITY;
  pa_cvolume scaled = found->volume;
  if (!pa_cvolume_valid(&scaled)) pa_cvolume_set(&scaled, found->sampleFormat.channels, PA_VOLUME_NORM);
  if (!pa_cvolume_scale(&scaled, pulseVolumeFromFraction(volume))) return PA_ERR_INVALID;
  return connection_.setSinkVolume(found->index, scaled);
}

}  // namespace vk::linux_backend
