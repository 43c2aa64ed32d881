#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/MainQueue.h"
#include "platform/sim/SimPasteboard.h"
#include "platform/sim/SimWorkspace.h"

namespace vk::sim {

// Synthetic key presses delivered to the frontmost application's focused
// field: typed text goes in at the selection, Command-V pastes the pasteboard's
// text, Command-A selects all, Command-Z undoes, Delete deletes, Shift-Left
// extends the selection, Return breaks the line (or sends it, in a terminal).
// A busy application handles the presses its `handlesKeysAfter` late, and
// fetches the pasteboard its `pasteDelay` after it handled Command-V. Every
// press is recorded. Create with std::make_shared.
class SimKeyboard : public Keyboard, public std::enable_shared_from_this<SimKeyboard> {
 public:
  struct Press {
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    std::u16string text;
    // The frontmost application when the press was posted.
    std::optional<int32_t> pid;
  };

  // The key code recorded for a tap of the unbound key.
  static constexpr uint16_t unboundKeyCode = 0xFFFF;

  SimKeyboard(std::shared_ptr<SimWorkspace> workspace, std::shared_ptr<SimPasteboard> pasteboard,
              std::shared_ptr<MainQueue> queue = nullptr);

  std::unique_ptr<KeyPress> makeKeyPress(uint16_t keyCode) override;
  // Recorded like any press, with the modifiers left alone; no application
  // does anything with it. Refused like the others.
  bool tapUnboundKey() override;
  bool refusesPresses() override { return modifierHeldElsewhere; }

  std::vector<Press> presses;
  // Presses of these keys cannot be made.
  std::set<uint16_t> refusedKeyCodes;
  // When set, only this many more presses can be made; after that none.
  std::optional<int> pressesLeft;
  // The user holds a modifier that no synthetic press can hide (on another
  // keyboard): presses are made but refused when posted.
  bool modifierHeldElsewhere = false;
  // Runs as each press is posted, before the application sees it.
  std::function<void(const Press&)> onPress;
  // Runs once the application has taken each press.
  std::function<void(const Press&)> afterPress;

  // Called by the presses this keyboard made.
  void post(const Press& press);
  // `app` pastes: it asks the pasteboard for its contents (as it does for a
  // Command-V, ours or the user's), its request stamped with `keyTime`.
  void paste(const std::shared_ptr<SimApplication>& app, std::optional<uint64_t> keyTime);

 private:
  void deliver(const Press& press, const std::shared_ptr<SimApplication>& app, std::optional<uint64_t> keyTime);

  std::shared_ptr<SimWorkspace> workspace_;
  std::shared_ptr<SimPasteboard> pasteboard_;
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace vk::sim
