#pragma once

#include <memory>

#include "app/DictationCoordinator.h"
#include "insertion/InputMethodInstaller.h"
#include "platform/MainQueue.h"

namespace vk {

// What the delegate is built from, handed down by the program entry.
struct AppDelegateServices {
  DictationCoordinatorServices coordinator;
  // None while there is no input method to install.
  std::shared_ptr<InputMethodInstaller> inputMethodInstaller;
};

// The application's delegate: creates the coordinator (and so the whole tree)
// when it is created, runs the launch sequence and hands termination to the
// coordinator. Main thread; lives as long as the process.
class AppDelegate {
 public:
  static constexpr double launchCheckDelaySeconds = 0.35;
  static constexpr int initialToolTipDelay = 500;

  explicit AppDelegate(AppDelegateServices services);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Registers "NSInitialToolTipDelay" = 500 (a stored value still wins).
  void applicationWillFinishLaunching();
  // Schedules the Accessibility check 0.35 s ahead, installs the input
  // method, starts the coordinator; the check always runs after both.
  void applicationDidFinishLaunching();
  // The coordinator's shutdown, then the end of the input method: when this
  // returns the stores are on disk and the user has their keyboard back.
  void applicationWillTerminate();

  const std::shared_ptr<DictationCoordinator>& coordinator() const { return coordinator_; }

 private:
  void runLaunchCheck();

  const AppDelegateServices services_;
  const std::shared_ptr<DictationCoordinator> coordinator_;
  WorkItem launchCheck_;
};

}  // namespace vk
