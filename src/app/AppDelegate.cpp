#include "app/AppDelegate.h"

#include <algorithm>

#include "core/Log.h"

namespace vk {

AppDelegate::AppDelegate(AppDelegateServices services)
    : services_(std::move(services)), coordinator_(DictationCoordinator::create(services_.coordinator)) {}

void AppDelegate::applicationWillFinishLaunching() {
  services_.coordinator.recognizer.defaults->registerDefaults({{"NSInitialToolTipDelay", initialToolTipDelay}});
}

void AppDelegate::applicationDidFinishLaunching() {
  const Clock& clock = *services_.coordinator.recognizer.clock;
  const double checkDue = clock.uptimeSeconds() + launchCheckDelaySeconds;
  if (services_.inputMethodInstaller) services_.inputMethodInstaller->install();
  coordinator_->start();
  // Armed only now: the installer turns the main loop while it waits for the
  // input method, and "App launched" must not come before the key monitor
  // listens. A check overdue by then runs at once.
  launchCheck_ = services_.coordinator.recognizer.mainQueue->asyncAfter(
      std::max(0.0, checkDue - clock.uptimeSeconds()), [this] { runLaunchCheck(); });
}

void AppDelegate::applicationWillTerminate() {
  coordinator_->shutdown();
  // After the shutdown, which gives the user's input source back from a
  // dictation: that is the source the keyboard keeps.
  if (services_.inputMethodInstaller) services_.inputMethodInstaller->endInputMethod();
}

// Only the system's own prompt; the shortcut owns the settings fallback and the
// trigger key copes through the coordinator's auto-stop.
void AppDelegate::runLaunchCheck() {
  AccessibilityTrust& trust = *services_.coordinator.accessibility;
  bool trusted = trust.isProcessTrusted();
  if (!trusted) {
    trust.isProcessTrustedPrompting();
    trusted = trust.isProcessTrusted();
  }
  log(std::string("App launched, accessibility=") + (trusted ? "true" : "false"));
}

}  // namespace vk
