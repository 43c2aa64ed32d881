#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk {

struct RunningApplication {
  int32_t pid = 0;
  // The application's identifier (bundle identifier; on Linux its desktop-entry
  // id, else its window class).
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
};

// The desktop's workspace: running applications, the frontmost one, opening
// locations and bringing an application forward. Main thread.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the location with its handler; false when the desktop refused.
  virtual bool openURL(const std::string& url) = 0;
  // Shows this application and makes it active, ahead of other applications.
  virtual void activateSelf() = 0;

  // The application whose window has the focus; none when there is none.
  virtual std::optional<int32_t> frontmostApplicationPID() const = 0;
  virtual std::optional<RunningApplication> runningApplication(int32_t pid) const = 0;
  virtual std::vector<RunningApplication> runningApplications() const = 0;
  // Asks the application to come to the front; nothing when there is none. The
  // change shows in `frontmostApplicationPID` when the desktop has made it.
  virtual void activateApplication(int32_t pid) = 0;

  // The window that has the keyboard focus (an id of the desktop's); none
  // when no window has it.
  virtual std::optional<uint64_t> focusedWindow() const = 0;
  // Asks for that window to come to the front with the focus; nothing when it
  // is gone. The change shows in `focusedWindow` when the desktop has made it.
  virtual void activateWindow(uint64_t window) = 0;
};

}  // namespace vk
