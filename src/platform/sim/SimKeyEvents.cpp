#include "platform/sim/SimKeyEvents.h"

namespace vk::sim {

Subject<KeyEvent>& SimKeyEvents::subject(KeyEventType type, Target target) {
  bool global = target == Target::otherApplication;
  if (type == KeyEventType::flagsChanged) return global ? globalFlags_ : localFlags_;
  return global ? globalKeyDown_ : localKeyDown_;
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
  currentFlags_ = keyboardFlags;
  subject(KeyEventType::flagsChanged, target).send(KeyEvent{keyCode, eventFlags});
}

void SimKeyEvents::keyDown(uint16_t keyCode, uint64_t flags, Target target) {
  subject(KeyEventType::keyDown, target).send(KeyEvent{keyCode, flags});
}

size_t SimKeyEvents::monitorCount() const {
  return globalFlags_.subscriberCount() + localFlags_.subscriberCount() + globalKeyDown_.subscriberCount() +
         localKeyDown_.subscriberCount();
}

}  // namespace vk::sim
