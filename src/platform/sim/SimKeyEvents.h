#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/KeyEvents.h"

namespace vk::sim {

// A keyboard (and pointer) the test types on, as the user: the keyboard's own
// synthetic presses never show here, as the X server's raw events of our
// XTest keys are told apart from the user's. Events are delivered at once, on
// the test's thread, which stands for the main thread.
class SimKeyEvents : public KeyEvents {
 public:
  enum class Target { otherApplication, thisApplication };

  Subscription addGlobalMonitor(KeyEventType type, Handler handler) override;
  Subscription addLocalMonitor(KeyEventType type, Handler handler) override;
  uint64_t currentModifierFlags() const override { return currentFlags_; }
  uint64_t userInputCount() const override { return userInput_; }

  // A modifier key changed: the keyboard's current state becomes `flags`, then
  // the monitors of the target see the event.
  void flagsChanged(uint16_t keyCode, uint64_t flags, Target target = Target::otherApplication);
  // An event whose flags differ from the keyboard's state, as when a second
  // keyboard still holds the same key.
  void flagsChanged(uint16_t keyCode, uint64_t eventFlags, uint64_t keyboardFlags, Target target);
  void keyDown(uint16_t keyCode, uint64_t flags = 0, Target target = Target::otherApplication);
  // A click of the pointer's `button`.
  void pointerButtonDown(uint16_t button = 1, Target target = Target::otherApplication);

  size_t monitorCount() const;

 private:
  Subject<KeyEvent>& subject(KeyEventType type, Target target);

  Subject<KeyEvent> globalFlags_, localFlags_, globalKeyDown_, localKeyDown_, globalButtonDown_, localButtonDown_;
  uint64_t currentFlags_ = 0;
  uint64_t userInput_ = 0;
};

}  // namespace vk::sim
