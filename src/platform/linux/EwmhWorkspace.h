#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/PosixProcesses.h"
#include "platform/linux/X11Connection.h"

namespace vk::linux_backend {

// Opens a location with the desktop's handler: `xdg-open` started with the
// location as its one argument (never through a shell), in `environment`.
// False when the location is empty, looks like an option, or the handler
// cannot start.
bool openWithDesktopHandler(const std::string& url, const ChildEnvironment& environment = {});

// The workspace of an X11 desktop through the window manager's EWMH
// properties: the active window and its process, the client list, and
// activation requests. Without a window manager the focused window stands for
// the active one and activation sets the focus itself. The desktop's handler
// starts in `environment`. Main thread.
class EwmhWorkspace : public Workspace {
 public:
  explicit EwmhWorkspace(std::shared_ptr<X11Connection> connection, ChildEnvironment environment = {});

  bool openURL(const std::string& url) override { return openWithDesktopHandler(url, environment_); }
  void activateSelf() override;
  std::optional<int32_t> frontmostApplicationPID() const override;
  std::optional<RunningApplication> runningApplication(int32_t pid) const override;
  std::vector<RunningApplication> runningApplications() const override;
  void activateApplication(int32_t pid) override;
  std::optional<uint64_t> focusedWindow() const override;
  void activateWindow(uint64_t window) override;

 private:
  struct Client {
    Window window;
    int32_t pid;
  };
  // Top-level windows of applications, the one stacked highest last.
  std::vector<Client> clients() const;
  std::optional<int32_t> pidOf(Window window) const;
  RunningApplication describe(const Client& client) const;
  std::optional<Window> frontWindow() const;
  bool hasWindowManager() const;
  void activate(Window window);

  std::shared_ptr<X11Connection> connection_;
  ChildEnvironment environment_;
};

}  // namespace vk::linux_backend
