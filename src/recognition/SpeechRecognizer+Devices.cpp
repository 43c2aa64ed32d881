#include "core/Log.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {
const char* directionName(AudioDirection direction) { return direction == AudioDirection::input ? "input" : "output"; }
}  // namespace

void SpeechRecognizer::installDefaultDeviceListeners(uint64_t session, int attempt) {
  withTapState([&](TapState& state) {
    state.dualDeviceDiagnosticsSession = session;
    state.dualDeviceDiagnosticsAttempt = attempt;
  });
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  auto makeBlock = [weak](const char* event) {
    return std::make_shared<const std::function<void()>>([weak, event] {
      if (auto self = weak.lock()) self->logDefaultDeviceChange(event);
    });
  };
  // Made once and kept: removal needs the very block that was registered.
  if (!defaultInputDeviceListenerBlock) defaultInputDeviceListenerBlock = makeBlock("default_input_changed");
  if (!defaultOutputDeviceListenerBlock) defaultOutputDeviceListenerBlock = makeBlock("default_output_changed");
  installDefaultDeviceListener(AudioDirection::input);
  installDefaultDeviceListener(AudioDirection::output);
}

void SpeechRecognizer::installDefaultDeviceListener(AudioDirection direction) {
  bool input = direction == AudioDirection::input;
  bool& installed = input ? isDefaultInputDeviceListenerInstalled : isDefaultOutputDeviceListenerInstalled;
  if (installed) return;
  const auto& block = input ? defaultInputDeviceListenerBlock : defaultOutputDeviceListenerBlock;
  int32_t status = services.audioDevices->addDefaultDeviceListener(direction, dualDeviceDiagnosticsQueue, block);
  if (status == 0) {
    installed = true;
  } else {
    log(std::string("Dual diagnostics: failed to register ") + directionName(direction) +
        " device listener (status=" + std::to_string(status) + ")");
  }
}

void SpeechRecognizer::removeDefaultDeviceListeners() {
  removeDefaultDeviceListener(AudioDirection::input);
  removeDefaultDeviceListener(AudioDirection::output);
  withTapState([](TapState& state) {
    state.dualDeviceDiagnosticsSession.reset();
    state.dualDeviceDiagnosticsAttempt = 0;
  });
}

void SpeechRecognizer::removeDefaultDeviceListener(AudioDirection direction) {
  bool input = direction == AudioDirection::input;
  bool& installed = input ? isDefaultInputDeviceListenerInstalled : isDefaultOutputDeviceListenerInstalled;
  const auto& block = input ? defaultInputDeviceListenerBlock : defaultOutputDeviceListenerBlock;
  if (!installed || !block) return;
  int32_t status = services.audioDevices->removeDefaultDeviceListener(direction, dualDeviceDiagnosticsQueue, block);
  if (status != 0)
    verboseLog(std::string("Dual diagnostics: failed to remove ") + directionName(direction) +
               " listener (status=" + std::to_string(status) + ")");
  installed = false;
}

// Runs on the diagnostics queue: the session and attempt come from the shared
// state and the session number from its atomic, as they are when the change is handled.
void SpeechRecognizer::logDefaultDeviceChange(const std::string& event) {
  auto [session, attempt] = withTapState([](const TapState& state) {
    return std::pair{state.dualDeviceDiagnosticsSession, state.dualDeviceDiagnosticsAttempt};
  });
  const AudioDevices& devices = *services.audioDevices;
  auto inputDevice = defaultInputDeviceID(devices);
  auto outputDevice = defaultOutputDeviceID(devices);
  log("DUAL_DEVICE_CHANGE session=" + std::to_string(session.value_or(sessionID.load())) +
      " attempt=" + std::to_string(attempt) + " event=" + event + " " +
      (inputDevice ? describeInputDevice(devices, *inputDevice) : "inputDevice=unknown") + " " +
      (outputDevice ? describeOutputDevice(devices, *outputDevice) : "outputDevice=unknown"));
}

}  // namespace vk
