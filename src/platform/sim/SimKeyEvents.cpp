/*
 * Turns the test's simulated keys and clicks into events for the monitors. There is one subject
 * per event type and target, and every event goes through `deliver`, which counts it at once, and
 * `handOn`, which sends it and then marks it handled. Without a late queue both happen in the same
 * call; with one, the gap between the two counters shows how much input the monitors have yet to
 * see.
 */
#include "platform/sim/SimKeyEvents.h"

#include <algorithm>

#include "platform/Keyboard.h"

namespace vk::sim {

Subject<KeyEvent>& SimKeyEvents::subject(KeyEventType type, Target target) {
  bool global = target == Target::otherApplication;
  switch (type) {
    case KeyEventType::flagsChanged: return global ? globalFlags_ : localFlags_;
    case KeyEventType::keyDown: return global ? globalKeyDown_ : localKeyDown_;
    // Leaves the switch for the return below, which serves pointer buttons.
    case KeyEventType::pointerButtonDown: break;
  }
  return global ? globalButtonDown_ : localButtonDown_;
}

Subscription SimKeyEvents::addGlobalMonitor(KeyEventType type, Handler handler) {
  return subject(type, Target::otherApplication).subscribe(std::move(handler));
}

Subscription SimKeyEvents::addLocalMonitor(KeyEventType type, Handler handler) {
  return subject(type, Target::thisApplication).subscribe(std::move(handler));
}

void SimKeyEvents::flagsChanged(uint16_t keyCode, uint64_t flags, Target target) {
  flagsChanged(keyCode, flags, flags, target);
}

void SimKeyEvents::flagsChanged(uint16_t keyCode, uint64_t eventFlags, uint64_t keyboardFlags, Target target) {
  // Set before delivery, so a handler that reads `currentModifierFlags` sees the new state. It
  // also changes at once when delivery is late.
  currentFlags_ = keyboardFlags;
  deliver(KeyEventType::flagsChanged, target, KeyEvent{keyCode, eventFlags, std::nullopt});
}

void SimKeyEvents::keyDown(uint16_t keyCode, uint64_t flags, Target target) {
  // Counted at the key press itself, even if the monitors hear of it later.
  if (keyCode == keyCode::v && (flags & keyFlag::command)) ++pasteKeys_;
  deliver(KeyEventType::keyDown, target, KeyEvent{keyCode, flags, std::nullopt});
}

void SimKeyEvents::pointerButtonDown(uint16_t button, Target target, std::optional<uint64_t> window) {
  // The button number travels where a key event has its key code, with the modifiers held at the
  // moment of the click.
  deliver(KeyEventType::pointerButtonDown, target, KeyEvent{button, currentFlags_, window});
}

void SimKeyEvents::deliverLate(std::shared_ptr<MainQueue> queue, double seconds) {
  lateQueue_ = std::move(queue);
  lateSeconds_ = seconds;
}

void SimKeyEvents::deliver(KeyEventType type, Target target, const KeyEvent& event) {
  const uint64_t counted = ++userInput_;
  if (!lateQueue_) {
    handOn(type, target, event, counted);
    return;
  }
  // The queued task holds only a weak pointer, so an event still waiting when this object goes
  // away is dropped.
  lateQueue_->postAfter(lateSeconds_, [weak = weak_from_this(), type, target, event, counted] {
    if (auto self = weak.lock()) self->handOn(type, target, event, counted);
  });
}

void SimKeyEvents::handOn(KeyEventType type, Target target, const KeyEvent& event, uint64_t counted) {
  subject(type, target).send(event);
  // Raised only after the handlers have returned. A handler may itself cause input: event 2 sent
  // from inside event 1 sets this to 2, and `max` keeps the outer call from putting it back to 1.
  handled_ = std::max(handled_, counted);
}

size_t SimKeyEvents::monitorCount() const {
  return globalFlags_.subscriberCount() + localFlags_.subscriberCount() + globalKeyDown_.subscriberCount() +
         localKeyDown_.subscriberCount() + globalButtonDown_.subscriberCount() + localButtonDown_.subscriberCount();
}

}  // namespace vk::sim
