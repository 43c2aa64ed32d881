#pragma once

#include <functional>
#include <memory>

#include "platform/Accessibility.h"
#include "platform/MainQueue.h"
#include "platform/Workspace.h"

namespace vk {

// Makes sure the process is trusted for Accessibility before a dictation that
// the user started from outside (the system shortcut): bring the application
// forward, prompt, give the user a moment, prompt again, and as a last resort
// open the settings pane. Main thread.
class AccessibilityPermission : public std::enable_shared_from_this<AccessibilityPermission> {
 public:
  static constexpr const char* settingsURL =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  static constexpr double firstWaitSeconds = 1.1;
  static constexpr double secondWaitSeconds = 0.4;

  static std::shared_ptr<AccessibilityPermission> create(std::shared_ptr<AccessibilityTrust> trust,
                                                         std::shared_ptr<Workspace> workspace,
                                                         std::shared_ptr<MainQueue> main);

  bool isTrusted() const { return trust_->isProcessTrusted(); }
  // Calls `done` with the trust at the end: at once when trusted already, else
  // about 1.5 s later. The waits are timers, so the main thread stays free.
  void ensure(std::function<void(bool trusted)> done);
  // Opens the Accessibility pane of the settings; false when the desktop refused.
  bool openAccessibilitySettings();

 private:
  AccessibilityPermission(std::shared_ptr<AccessibilityTrust> trust, std::shared_ptr<Workspace> workspace,
                          std::shared_ptr<MainQueue> main)
      : trust_(std::move(trust)), workspace_(std::move(workspace)), main_(std::move(main)) {}
  void afterFirstWait(std::function<void(bool)> done);
  void afterSecondWait(std::function<void(bool)> done);

  std::shared_ptr<AccessibilityTrust> trust_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<MainQueue> main_;
};

}  // namespace vk
