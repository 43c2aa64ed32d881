#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "platform/sim/SimDesktop.h"

namespace vk::testsupport {

// A log that engine threads and the test read and write together.
class LockedLog : public SystemLog {
 public:
  bool isDebugEnabled() const override { return true; }
  void debug(const std::string&, const std::string&, const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a logger over a LockedLog for the life of the object.
struct LogCapture {
  explicit LogCapture(bool verbose = true) {
    auto clock = sim::VirtualTime::create();
    installLogger(std::make_shared<Logger>(LogSwitches{true, verbose, false}, log, clock, clock, folders.root()));
  }
  ~LogCapture() { installLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::shared_ptr<LockedLog> log = std::make_shared<LockedLog>();
  sim::TemporaryFolders folders;
};

}  // namespace vk::testsupport
