/*
 * Installs a logger that writes to the simulated desktop's system log, and lets a test read back,
 * search and clear the messages recorded there.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/Log.h"
#include "platform/sim/SimDesktop.h"

namespace vk::testing {

// Routes `log` and `verboseLog` into the desktop's recorded system log for the
// life of the object.
class LogCapture {
 public:
  explicit LogCapture(sim::SimDesktop& desktop) : desktop_(desktop) {
    installLogger(std::make_shared<Logger>(LogSwitches{true, true, false}, desktop.systemLog, desktop.time,
                                           desktop.time, desktop.folders->applicationSupport()));
  }
  // Leaves no logger installed instead of bringing back an earlier one, so when two captures
  // overlap, the end of either stops logging for both.
  ~LogCapture() { installLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> messages;
    for (const auto& entry : desktop_.systemLog->entries) messages.push_back(entry.message);
    return messages;
  }
  // Compares whole messages; part of a line does not match.
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() { desktop_.systemLog->entries.clear(); }

 private:
  // Held by reference, so the desktop must outlive the capture.
  sim::SimDesktop& desktop_;
};

}  // namespace vk::testing
