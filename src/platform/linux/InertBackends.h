#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/Authorization.h"
#include "platform/Environment.h"
#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"
#include "platform/Locale.h"
#include "platform/Shortcuts.h"
#include "platform/Workspace.h"

// Stand-ins for the desktop services that have no Linux backend yet. Each
// answers the way the real service answers when the thing is absent (no
// keyboard events, no audio device, no recogniser), so the application starts
// and runs idle instead of pretending to work.

namespace vk::linux_backend {

// A keyboard that never reports a key.
class InertKeyEvents : public KeyEvents {
 public:
  Subscription addGlobalMonitor(KeyEventType, Handler) override { return Subscription(); }
  Subscription addLocalMonitor(KeyEventType, Handler) override { return Subscription(); }
  uint64_t currentModifierFlags() const override { return 0; }
  uint64_t userInputCount() const override { return 0; }
  uint64_t userInputHandledCount() const override { return 0; }
  uint64_t pasteKeysCount() const override { return 0; }
};

// The Linux desktop asks no permission for the microphone or for recognition
// that stays on this machine: both are granted.
class DesktopAuthorization : public Authorization {
 public:
  void requestSpeechRecognition(std::function<void(SpeechAuthorizationStatus)> answer) override {
    answer(SpeechAuthorizationStatus::authorized);
  }
  void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
};

// This desktop has no Accessibility gate: the process is always trusted.
class InertAccessibilityTrust : public AccessibilityTrust {
 public:
  bool isProcessTrusted() const override { return true; }
  bool isProcessTrustedPrompting() override { return true; }
};

// No synthetic input: no key press can be made, so every keystroke reports failure.
class InertKeyboard : public Keyboard {
 public:
  std::unique_ptr<KeyPress> makeKeyPress(uint16_t) override { return nullptr; }
  bool tapUnboundKey() override { return false; }
};

// Nothing can be opened or brought forward yet.
class InertWorkspace : public Workspace {
 public:
  bool openURL(const std::string&) override { return false; }
  void activateSelf() override {}
  std::optional<int32_t> frontmostApplicationPID() const override { return std::nullopt; }
  std::optional<RunningApplication> runningApplication(int32_t) const override { return std::nullopt; }
  std::vector<RunningApplication> runningApplications() const override { return {}; }
  void activateApplication(int32_t) override {}
  std::optional<uint64_t> focusedWindow() const override { return std::nullopt; }
  void activateWindow(uint64_t) override {}
};

// No desktop shortcut service: the shortcut is never offered or run.
class InertShortcuts : public Shortcuts {
 public:
  void provide(const AppShortcut&, RunHandler) override {}
  void updateParameters() override {}
};

// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG): "de_DE"
// for "de_DE.UTF-8@euro"; "en_US" when none is set or it is "C" or "POSIX".
class EnvironmentLocaleSource : public LocaleSource {
 public:
  explicit EnvironmentLocaleSource(const Environment& environment);
  Locale current() const override { return Locale(identifier_); }

 private:
  std::string identifier_;
};

}  // namespace vk::linux_backend
