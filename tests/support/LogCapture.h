#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Log.h"
#include "platform/sim/SimDesktop.h"

namespace vk::testing {

// Routes `log` and `verboseLog` into the desktop's recorded system log for the
// life of the object.
class LogCapture {
 public:
  // Captures into a desktop of its own, for tests that need no other.
  LogCapture() : own_(std::make_unique<sim::SimDesktop>()), desktop_(*own_) { install(); }
  explicit LogCapture(sim::SimDesktop& desktop) : desktop_(desktop) { install(); }
  ~LogCapture() { installLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> messages;
    for (const auto& entry : desktop_.systemLog->entries) messages.push_back(entry.message);
    return messages;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() { desktop_.systemLog->entries.clear(); }

 private:
  void install() {
    installLogger(std::make_shared<Logger>(LogSwitches{true, true, false}, desktop_.systemLog, desktop_.time,
                                           desktop_.time, desktop_.folders->applicationSupport()));
  }
  std::unique_ptr<sim::SimDesktop> own_;
  sim::SimDesktop& desktop_;
};

}  // namespace vk::testing
