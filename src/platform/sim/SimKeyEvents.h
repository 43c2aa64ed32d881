#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/KeyEvents.h"
#include "platform/MainQueue.h"

namespace vk::sim {

// A keyboard (and pointer) the test types on, as the user: the keyboard's own
// synthetic presses never show here, as the X server's raw events of our
// XTest keys are told apart from the user's. Events are counted at once and
// delivered at once, on the test's thread, which stands for the main thread,
// or later on a queue (see `deliverLate`).
class SimKeyEvents : public KeyEvents, public std::enable_shared_from_this<SimKeyEvents> {
 public:
  enum class Target { otherApplication, thisApplication };

  Subscription addGlobalMonitor(KeyEventType type, Handler handler) override;
  Subscription addLocalMonitor(KeyEventType type, Handler handler) override;
  uint64_t currentModifierFlags() const override { return currentFlags_; }
  uint64_t userInputCount() const override { return userInput_; }
  uint64_t userInputHandledCount() const override { return handled_; }
  uint64_t pasteKeysCount() const override { return pasteKeys_; }

  // A modifier key changed: the keyboard's current state becomes `flags`, then
  // the monitors of the target see the event.
  void flagsChanged(uint16_t keyCode, uint64_t flags, Target target = Target::otherApplication);
  // An event whose flags differ from the keyboard's state, as when a second
  // keyboard still holds the same key.
  void flagsChanged(uint16_t keyCode, uint64_t eventFlags, uint64_t keyboardFlags, Target target);
  void keyDown(uint16_t keyCode, uint64_t flags = 0, Target target = Target::otherApplication);
  // A click of the pointer's `button` in `window` (see `KeyEvent::window`).
  void pointerButtonDown(uint16_t button = 1, Target target = Target::otherApplication,
                         std::optional<uint64_t> window = std::nullopt);

  // From now on the monitors see each event `seconds` after it was counted,
  // on `queue`, as when the desktop's events wait for the main loop. Only
  // for an object made by `std::make_shared`.
  void deliverLate(std::shared_ptr<MainQueue> queue, double seconds);

  size_t monitorCount() const;

 private:
  Subject<KeyEvent>& subject(KeyEventType type, Target target);
  void deliver(KeyEventType type, Target target, const KeyEvent& event);
  void handOn(KeyEventType type, Target target, const KeyEvent& event, uint64_t counted);

  Subject<KeyEvent> globalFlags_, localFlags_, globalKeyDown_, localKeyDown_, globalButtonDown_, localButtonDown_;
  uint64_t currentFlags_ = 0;
  uint64_t userInput_ = 0;
  uint64_t handled_ = 0;
  uint64_t pasteKeys_ = 0;
  std::shared_ptr<MainQueue> lateQueue_;
  double lateSeconds_ = 0;
};

}  // namespace vk::sim
