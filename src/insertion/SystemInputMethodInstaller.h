#pragma once

#include <memory>
#include <optional>
#include <string>

#include "insertion/InputMethodInstaller.h"
#include "platform/Clock.h"
#include "platform/InputSources.h"
#include "platform/MainQueue.h"
#include "platform/Processes.h"

namespace vk {

// Our input-method program, and how to start it.
struct InputMethodProgram {
  std::shared_ptr<Processes> processes;
  ProcessCommand command;
};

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

  // Without a program, the input method is whatever the desktop already lists.
  SystemInputMethodInstaller(std::shared_ptr<InputSources> sources, std::shared_ptr<MainQueue> mainQueue,
                             std::shared_ptr<const Clock> clock, std::optional<InputMethodProgram> program = std::nullopt);
  ~SystemInputMethodInstaller() override;

  // True when the desktop lists our source. IBus reads no component folder
  // of the user's, so our program registers its engine with the running
  // daemon itself: it is started here when the source is missing, and lives
  // as long as this installer.
  bool install() override;
  // The desktop lists our source.
  bool isInstalled();
  // Stops the program we started; true once the desktop no longer lists our source.
  bool remove();
  // Stops the program we started and selects again the source that was
  // current (a keyboard layout in place of ours).
  void endInputMethod() override;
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
  // How long a started program may take to show up, or a stopped one to go.
  double launchTimeoutSeconds = 3.0;
  double removeTimeoutSeconds = 3.0;
  static constexpr double pollSeconds = 0.05;
  static constexpr double stopGraceSeconds = 1.0;
  // Longest line of the program's we pass on to our log.
  static constexpr size_t maxProgramLineBytes = 1024;

 private:
  std::optional<InputSource> selectableSource();
  // Starts our program afresh, without waiting for its source; false when it cannot start.
  bool launchProgram();
  void startProgramForNewService();
  std::optional<InputSource> fallbackKeyboardInputSource();
  void turn(double seconds);
  // Turns the main queue in short steps until `listed` holds or the time is up.
  bool waitForListing(bool listed, double seconds);

  std::shared_ptr<InputSources> sources_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  std::optional<InputMethodProgram> program_;
  std::unique_ptr<ChildProcess> child_;
  Subscription serviceStarted_;
};

}  // namespace vk
