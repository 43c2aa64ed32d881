#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Shortcuts.h"

namespace vk::sim {

// Keeps what was offered; `run` plays the user who runs the shortcut and
// collects the answers.
class SimShortcuts : public Shortcuts {
 public:
  void provide(const AppShortcut& shortcut, RunHandler run) override {
    shortcut_ = shortcut;
    handler_ = std::move(run);
  }
  void updateParameters() override { ++updateCount; }

  // False when nothing was offered.
  bool run() {
    if (!handler_) return false;
    handler_([this](std::optional<std::string> failure) { replies.push_back(std::move(failure)); });
    return true;
  }
  const std::optional<AppShortcut>& offered() const { return shortcut_; }

  int updateCount = 0;
  std::vector<std::optional<std::string>> replies;

 private:
  std::optional<AppShortcut> shortcut_;
  RunHandler handler_;
};

}  // namespace vk::sim
