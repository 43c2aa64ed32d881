#pragma once

#include <memory>
#include <optional>
#include <string>

#include "insertion/InputMethodInstaller.h"
#include "platform/Clock.h"
#include "platform/InputSources.h"
#include "platform/MainQueue.h"

namespace vk {

// The installer over the desktop's input sources: finds our input method's
// source, selects it for a session, switches to a plain keyboard layout and
// back to make the desktop attach it again, and puts the user's source back.
// Main thread; the waits turn the main queue so notifications keep arriving.
class SystemInputMethodInstaller : public InputMethodInstaller {
 public:
  // Our input method's selectable source.
  static constexpr const char* inputSourceID = "com.vantrelkesto.inputmethod.VantrelKestoIM.markedText";
  // Plain keyboard layouts start with this; the preferred one is tried first
  // when none is enabled.
  static constexpr const char* keyboardLayoutPrefix = "xkb:";
  static constexpr const char* preferredKeyboardLayout = "xkb:us::eng";

  SystemInputMethodInstaller(std::shared_ptr<InputSources> sources, std::shared_ptr<MainQueue> mainQueue,
                             std::shared_ptr<const Clock> clock);

  // True when the desktop lists our source (putting the input method where
  // the desktop finds it comes with the input-method program).
  bool install() override;
  // Our source exists and is enabled.
  bool ensureRegistered();
  // Our source is the current one; retries for up to 1.5 s.
  bool selectInputSource();
  // Switches to a keyboard layout and back to our source; only when ours is current.
  bool reactivate();
  // A keyboard layout is now current.
  bool deselectInputSource();
  // That source is now current; false without one.
  bool restoreInputSource(const std::optional<std::string>& id);
  std::optional<std::string> currentInputSourceID();
  bool isInputMethodSelected();
  std::string statusText();

  double selectTimeoutSeconds = 1.5;
  double selectRetrySeconds = 0.1;
  double reactivatePauseSeconds = 0.08;

 private:
  std::optional<InputSource> selectableSource();
  std::optional<InputSource> fallbackKeyboardInputSource();
  void turn(double seconds);

  std::shared_ptr<InputSources> sources_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace vk
