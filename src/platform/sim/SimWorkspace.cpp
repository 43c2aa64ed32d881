/*
 * Simulates which application and window are in front. Direct user moves change frontmost_ at
 * once, while activation requests are recorded first and take effect later through the queue, or
 * immediately without one. Windows are found through the application that owns them, so quitting
 * an application also makes its windows unknown.
 */
#include "platform/sim/SimWorkspace.h"

#include <algorithm>

namespace vk::sim {

SimWorkspace::SimWorkspace(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}

std::optional<RunningApplication> SimWorkspace::runningApplication(int32_t pid) const {
  auto app = application(pid);
  if (!app) return std::nullopt;
  return RunningApplication{app->pid, app->bundleIdentifier, app->localizedName};
}

std::vector<RunningApplication> SimWorkspace::runningApplications() const {
  std::vector<RunningApplication> out;
  for (const auto& app : applications_) out.push_back({app->pid, app->bundleIdentifier, app->localizedName});
  return out;
}

void SimWorkspace::activateApplication(int32_t pid) {
  // Recorded before any check, so requests to applications that are not running or refuse to
  // activate count too.
  activationRequests.push_back(pid);
  auto app = application(pid);
  if (!app || !app->activates) return;
  if (!queue_) {
    frontmost_ = pid;
    return;
  }
  // The job lives no longer than the item it is held by, which lives no longer than we do.
  pendingActivation_ = queue_->asyncAfter(activationDelay, [this, pid] {
    // Looked up again because the application may have quit during the delay; frontmost_ would
    // otherwise name a process that is gone.
    if (application(pid)) frontmost_ = pid;
  });
}

std::shared_ptr<SimApplication> SimWorkspace::launch(int32_t pid, std::optional<std::string> bundleIdentifier,
                                                     std::optional<std::string> localizedName) {
  // Keeps each pid unique in applications_. Relaunching the application in front therefore leaves
  // nothing in front.
  quit(pid);
  auto app = std::make_shared<SimApplication>();
  app->pid = pid;
  app->bundleIdentifier = std::move(bundleIdentifier);
  app->localizedName = std::move(localizedName);
  // Window ids come from one counter shared with openWindow: a launch takes 1, a second window 2,
  // the next launch 3. Zero is never handed out first, which lets openWindow return it for an
  // unknown pid.
  app->window = nextWindow_++;
  applications_.push_back(app);
  return app;
}

void SimWorkspace::quit(int32_t pid) {
  std::erase_if(applications_, [pid](const auto& app) { return app->pid == pid; });
  if (frontmost_ == pid) frontmost_.reset();
}

std::shared_ptr<SimApplication> SimWorkspace::application(int32_t pid) const {
  auto it = std::find_if(applications_.begin(), applications_.end(), [pid](const auto& app) { return app->pid == pid; });
  return it == applications_.end() ? nullptr : *it;
}

std::optional<int32_t> SimWorkspace::frontmostApplicationPID() const {
  auto app = frontmostApplication();
  // A pid set by bringToFront with no such application running is still returned, whereas
  // focusedWindow then gives none.
  if (app && !app->tellsProcessID) return std::nullopt;
  return frontmost_;
}

std::optional<uint64_t> SimWorkspace::focusedWindow() const {
  auto app = frontmostApplication();
  if (!app) return std::nullopt;
  return app->window;
}

void SimWorkspace::activateWindow(uint64_t window) {
  auto app = owner(window);
  if (!app) return;
  activationRequests.push_back(app->pid);
  if (!app->activates) return;
  if (!queue_) {
    bringWindowToFront(window);
    return;
  }
  // Uses the same pendingActivation_ as activateApplication, so a newer request of either kind
  // replaces the held item. The owner is looked up when the job runs, so a window whose
  // application has quit by then is ignored.
  pendingActivation_ = queue_->asyncAfter(activationDelay, [this, window] { bringWindowToFront(window); });
}

uint64_t SimWorkspace::openWindow(int32_t pid) {
  auto app = application(pid);
  if (!app) return 0;
  const uint64_t window = nextWindow_++;
  app->otherWindows[window] = std::make_shared<SimTextField>();
  app->focusWindow(window);
  frontmost_ = pid;
  return window;
}

void SimWorkspace::bringWindowToFront(uint64_t window) {
  auto app = owner(window);
  if (!app) return;
  app->focusWindow(window);
  frontmost_ = app->pid;
}

std::shared_ptr<SimApplication> SimWorkspace::owner(uint64_t window) const {
  auto it = std::find_if(applications_.begin(), applications_.end(), [window](const auto& app) {
    return app->window == window || app->otherWindows.count(window);
  });
  return it == applications_.end() ? nullptr : *it;
}

std::shared_ptr<SimApplication> SimWorkspace::frontmostApplication() const {
  return frontmost_ ? application(*frontmost_) : nullptr;
}

}  // namespace vk::sim
