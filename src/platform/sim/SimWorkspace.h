#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/Workspace.h"
#include "platform/sim/SimApplications.h"

namespace vk::sim {

// The simulated desktop's running applications and which one is in front.
// Asking an application to activate brings it forward `activationDelay` later
// on the queue (at once without a queue), the way a real desktop takes a moment.
class SimWorkspace : public Workspace {
 public:
  explicit SimWorkspace(std::shared_ptr<MainQueue> queue = nullptr);

  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return acceptsURLs;
  }
  void activateSelf() override { ++activationCount; }
  // None as well when the application in front does not say its process.
  std::optional<int32_t> frontmostApplicationPID() const override;
  std::optional<RunningApplication> runningApplication(int32_t pid) const override;
  std::vector<RunningApplication> runningApplications() const override;
  void activateApplication(int32_t pid) override;
  std::optional<uint64_t> focusedWindow() const override;
  void activateWindow(uint64_t window) override;

  // Starts an application (behind the frontmost one) with an empty focused field.
  std::shared_ptr<SimApplication> launch(int32_t pid, std::optional<std::string> bundleIdentifier,
                                         std::optional<std::string> localizedName = std::nullopt);
  // The application quits; if it was in front, nothing is.
  void quit(int32_t pid);
  // The user brings an application forward (none: no application is in front).
  void bringToFront(std::optional<int32_t> pid) { frontmost_ = pid; }
  // The user opens another window of a running application and works in it:
  // in front, with an empty field. Its id.
  uint64_t openWindow(int32_t pid);
  // The user moves to a window, bringing its application forward.
  void bringWindowToFront(uint64_t window);
  // The application a window belongs to.
  std::shared_ptr<SimApplication> owner(uint64_t window) const;
  std::shared_ptr<SimApplication> application(int32_t pid) const;
  std::shared_ptr<SimApplication> frontmostApplication() const;

  double activationDelay = 0.03;
  // Every application asked to come forward (by pid or by one of its
  // windows), in order.
  std::vector<int32_t> activationRequests;

  bool acceptsURLs = true;
  std::vector<std::string> openedURLs;
  int activationCount = 0;

 private:
  std::shared_ptr<MainQueue> queue_;
  std::vector<std::shared_ptr<SimApplication>> applications_;
  std::optional<int32_t> frontmost_;
  uint64_t nextWindow_ = 1;
  WorkItem pendingActivation_;
};

}  // namespace vk::sim
