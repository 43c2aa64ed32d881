#include "platform/sim/SimKeyEvents.h"

namespace vk::sim {

Subject<KeyEvent>& SimKeyEvents::subject(KeyEventType type, Target target) {
  bool global = target == Target::otherApplication;
  switch (type) {
    case KeyEventType::flagsChanged: return global ? globalFlags_ : localFlags_;
    case KeyEventType::keyDown: return global ? globalKeyDown_ : localKeyDown_;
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
  ++userInput_;
  currentFlags_ = keyboardFlags;
  subject(KeyEventType::flagsChanged, target).send(KeyEvent{keyCode, eventFlags});
}

void SimKeyEvents::keyDown(uint16_t keyCode, uint64_t flags, Target target) {
  ++userInput_;
  subject(KeyEventType::keyDown, target).send(KeyEvent{keyCode, flags});
}

void SimKeyEvents::pointerButtonDown(uint16_t button, Target target) {
  ++userInput_;
  subject(KeyEventType::pointerButtonDown, target).send(KeyEvent{button, currentFlags_});
}

size_t SimKeyEvents::monitorCount() const {
  return globalFlags_.subscriberCount() + localFlags_.subscriberCount() + globalKeyDown_.subscriberCount() +
         localKeyDown_.subscriberCount() + globalButtonDown_.subscriberCount() + localButtonDown_.subscriberCount();
}

}  // namespace vk::sim
