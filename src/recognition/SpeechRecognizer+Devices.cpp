/*
 * Watches the audio devices and reports changes. Listeners for the default input and output log a
 * change through DeviceDiagnostics, tagged with the session and attempt last installed; a third
 * listener refreshes the menu's readiness. The callbacks come in on the diagnostics queue, so the
 * tags are shared under a lock and recogniser work is sent on to the main queue.
 */
#include "core/Log.h"
#include "platform/SystemError.h"
#include "recognition/AudioDeviceInfo.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

namespace {
const char* directionName(AudioDirection direction) { return direction == AudioDirection::input ? "input" : "output"; }
}  // namespace

void SpeechRecognizer::DeviceDiagnostics::logChange(const std::string& event) {
  std::optional<uint64_t> reported;
  int reportedAttempt = 0;
  {
    // The tags are copied and the lock released before the device queries, so a slow query cannot
    // hold up installing or removing listeners.
    std::lock_guard guard(lock);
    reported = session;
    reportedAttempt = attempt;
  }
  auto inputDevice = defaultInputDeviceID(*devices);
  auto outputDevice = defaultOutputDeviceID(*devices);
  // Once removal has cleared the tags, an event still in flight is logged under newestSession with
  // attempt=0.
  log("DUAL_DEVICE_CHANGE session=" + std::to_string(reported.value_or(newestSession.load())) +
      " attempt=" + std::to_string(reportedAttempt) + " event=" + event + " " +
      (inputDevice ? describeInputDevice(*devices, *inputDevice) : "inputDevice=unknown") + " " +
      (outputDevice ? describeOutputDevice(*devices, *outputDevice) : "outputDevice=unknown"));
}

std::shared_ptr<SpeechRecognizer::DeviceDiagnostics> SpeechRecognizer::makeDeviceDiagnostics(
    std::shared_ptr<AudioDevices> devices) {
  auto diagnostics = std::make_shared<DeviceDiagnostics>();
  diagnostics->devices = std::move(devices);
  return diagnostics;
}

void SpeechRecognizer::installDefaultDeviceListeners(uint64_t session, int attempt) {
  {
    // Tags go in before the listeners, so the first event already carries them. A listener that is
    // still active is kept and reports under the new tags.
    std::lock_guard guard(deviceDiagnostics_->lock);
    deviceDiagnostics_->session = session;
    deviceDiagnostics_->attempt = attempt;
  }
  installDefaultDeviceListener(AudioDirection::input);
  installDefaultDeviceListener(AudioDirection::output);
}

void SpeechRecognizer::installDefaultDeviceListener(AudioDirection direction) {
  const bool input = direction == AudioDirection::input;
  Subscription& listener = input ? defaultInputDeviceListener_ : defaultOutputDeviceListener_;
  if (listener.isActive()) return;
  const char* event = input ? "default_input_changed" : "default_output_changed";
  try {
    // The callback shares ownership of the diagnostics, not of the recogniser. event can be
    // captured as a bare pointer because it points to a string literal.
    listener = services_.audioDevices->addDefaultDeviceListener(
        direction, dualDeviceDiagnosticsQueue_, [diagnostics = deviceDiagnostics_, event] { diagnostics->logChange(event); });
  } catch (const SystemError& error) {
    log(std::string("Dual diagnostics: failed to register ") + directionName(direction) +
        " device listener (status=" + std::to_string(error.code()) + ")");
  }
}

// The menu's readiness follows the microphone as it comes and goes, not only
// when the menu opens or a key is pressed.
void SpeechRecognizer::listenForInputStateChanges() {
  std::weak_ptr<SpeechRecognizer> weak = weak_from_this();
  inputStateListener_ = services_.audioDevices->addInputStateListener(
      dualDeviceDiagnosticsQueue_, [weak, mainQueue = services_.mainQueue] {
        // The weak pointer is locked only on the main queue, so this callback cannot make the
        // diagnostics queue the recogniser's last owner.
        mainQueue->async([weak] {
          if (auto self = weak.lock()) self->updateMenuEngineReadiness();
        });
      });
}

void SpeechRecognizer::removeDefaultDeviceListeners() {
  defaultInputDeviceListener_.cancel();
  defaultOutputDeviceListener_.cancel();
  std::lock_guard guard(deviceDiagnostics_->lock);
  deviceDiagnostics_->session.reset();
  deviceDiagnostics_->attempt = 0;
}

}  // namespace vk
