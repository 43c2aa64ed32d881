#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AccessibilityPermission.h"
#include "platform/Shortcuts.h"

namespace vk {

enum class AccessibilityError { notEnabled };

std::string localizedDescription(AccessibilityError error);

// The system shortcut's action: a hands-free dictation, once the process is
// trusted for Accessibility.
class StartDictationIntent {
 public:
  static constexpr const char* title = "Start Vantrel Kesto Dictation";

  // `startDictation` starts a session with the source siri (the coordinator's).
  StartDictationIntent(std::shared_ptr<AccessibilityPermission> permission, std::function<void()> startDictation)
      : permission_(std::move(permission)), startDictation_(std::move(startDictation)) {}

  // Calls `completion` with none once the dictation was asked to start, or
  // with the error when the trust is still missing.
  void perform(std::function<void(std::optional<AccessibilityError>)> completion);

 private:
  std::shared_ptr<AccessibilityPermission> permission_;
  std::function<void()> startDictation_;
};

// The application's one shortcut, offered to the desktop and run through the intent.
class VantrelKestoShortcuts {
 public:
  static AppShortcut startDictationShortcut();

  // Offers the shortcut at once; its runs go to the intent.
  VantrelKestoShortcuts(std::shared_ptr<Shortcuts> shortcuts, std::shared_ptr<StartDictationIntent> intent);
  // At start-up: the desktop reads the shortcut's parameters again.
  void updateAppShortcutParameters() { shortcuts_->updateParameters(); }

 private:
  std::shared_ptr<Shortcuts> shortcuts_;
};

}  // namespace vk
