#include "app/KeyMonitor.h"

#include <chrono>
#include <string>

#include "core/Log.h"

namespace vk {

std::shared_ptr<KeyMonitor> KeyMonitor::create(TriggerKey triggerKey, KeyMonitorCallbacks callbacks,
                                               std::shared_ptr<KeyEvents> keyEvents, std::shared_ptr<MainQueue> main,
                                               std::shared_ptr<const Clock> clock, std::shared_ptr<Defaults> defaults,
                                               std::shared_ptr<Keyboard> keyboard) {
  return std::shared_ptr<KeyMonitor>(new KeyMonitor(triggerKey, std::move(callbacks), std::move(keyEvents),
                                                    std::move(main), std::move(clock), std::move(defaults),
                                                    std::move(keyboard)));
}

KeyMonitor::KeyMonitor(TriggerKey triggerKey, KeyMonitorCallbacks callbacks, std::shared_ptr<KeyEvents> keyEvents,
                       std::shared_ptr<MainQueue> main, std::shared_ptr<const Clock> clock,
                       std::shared_ptr<Defaults> defaults, std::shared_ptr<Keyboard> keyboard)
    : callbacks_(std::move(callbacks)),
      keyEvents_(std::move(keyEvents)),
      main_(std::move(main)),
      clock_(std::move(clock)),
      defaults_(std::move(defaults)),
      keyboard_(std::move(keyboard)),
      triggerKey_(triggerKey) {}

void KeyMonitor::start() {
  std::weak_ptr<KeyMonitor> weak = weak_from_this();
  auto onFlags = [weak](const KeyEvent& event) {
    if (auto self = weak.lock()) self->handleFlagsChanged(event);
  };
  auto onKeyDown = [weak](const KeyEvent&) {
    if (auto self = weak.lock()) self->handleOtherKeyDown();
  };
  // Assigning a field ends the monitor a previous start left there, so a
  // repeated start never delivers an event twice.
  globalMonitor_ = keyEvents_->addGlobalMonitor(KeyEventType::flagsChanged, onFlags);
  localMonitor_ = keyEvents_->addLocalMonitor(KeyEventType::flagsChanged, onFlags);
  globalKeyDownMonitor_ = keyEvents_->addGlobalMonitor(KeyEventType::keyDown, onKeyDown);
  localKeyDownMonitor_ = keyEvents_->addLocalMonitor(KeyEventType::keyDown, onKeyDown);
  // Said once the monitors listen: a key pressed after this line is seen.
  log(std::string("XInput 2 key monitor started - hold or double-click ") + triggerKey::displayName(triggerKey_) +
      " to dictate");
}

void KeyMonitor::stop() {
  pendingHoldStart_.cancel();
  pendingSecondTapWindow_.cancel();
  globalMonitor_.cancel();
  localMonitor_.cancel();
  globalKeyDownMonitor_.cancel();
  localKeyDownMonitor_.cancel();
}

void KeyMonitor::triggerKeyDidChange() {
  if (gesture_.isHoldActive) {
    call(callbacks_.onKeyUp);
  } else if (gesture_.isKeyPressed) {
    call(callbacks_.onCancelPreparedHold);
  }
  gesture_ = HotkeyPressGesture{};
  pendingHoldStart_.cancel();
  pendingSecondTapWindow_.cancel();
  log(std::string("Trigger key changed to ") + triggerKey::displayName(triggerKey_));
}

void KeyMonitor::handleFlagsChanged(const KeyEvent& event) {
  if (event.keyCode != triggerKey::keyCode(triggerKey_)) return;
  const std::string name = triggerKey::displayName(triggerKey_);
  if (triggerKey::isDown(triggerKey_, event.modifierFlags)) {
    log(name + " DOWN (XInput 2)");
    auto actions = gesture_.keyPressed();
    if (!actions.empty()) maskLoneAlt();
    perform(actions);
    return;
  }
  log(name + " UP (XInput 2)");
  // The keyboard's state now, not the event's: a second copy of the key may still be down.
  bool stillDown = triggerKey::isDown(triggerKey_, keyEvents_->currentModifierFlags());
  perform(gesture_.keyReleased(stillDown));
}

// The focused application sees our trigger too, since nothing is grabbed. An
// Alt pressed and released alone puts Firefox and Qt applications into their
// menu bar, where our paste then lands; one key in between makes the Alt part
// of a combination there. The desktop keeps that key from our monitors; no
// suppression time is stamped for it, since that would swallow the user's own
// key right after the press (AltGr+Q typed quickly, taken for a lone tap).
void KeyMonitor::maskLoneAlt() {
  if (triggerKey_ != TriggerKey::rightOption || !keyboard_) return;
  keyboard_->tapUnboundKey();
}

void KeyMonitor::handleOtherKeyDown() {
  if (!gesture_.isKeyPressed && !gesture_.isHoldActive) return;
  const std::string name = triggerKey::displayName(triggerKey_);
  double suppressedUntil = defaults_->doubleValue(syntheticKeySuppressionUntilKey);
  if (suppressedUntil > secondsSinceReferenceDate(clock_->now())) {
    log("KeyMonitor: ignoring synthetic keyDown while " + name + " held");
    return;
  }
  log("Other key pressed while " + name + " held \u2013 treating as combo");
  perform(gesture_.otherKeyPressed());
}

void KeyMonitor::holdTimerFired() {
  pendingHoldStart_ = WorkItem();
  perform(gesture_.holdTimerFired());
}

void KeyMonitor::secondTapWindowExpired() {
  pendingSecondTapWindow_ = WorkItem();
  gesture_.secondTapWindowExpired();
}

void KeyMonitor::call(const std::function<void()>& callback) {
  if (callback) callback();
}

void KeyMonitor::perform(const HotkeyPressGesture::Actions& actions) {
  std::weak_ptr<KeyMonitor> weak = weak_from_this();
  for (auto action : actions) {
    switch (action) {
      case HotkeyGestureAction::beginHoldPreparation:
        call(callbacks_.onPrepareHold);
        break;
      case HotkeyGestureAction::scheduleHoldStart:
        pendingHoldStart_ = main_->asyncAfter(holdThresholdSeconds, [weak] {
          if (auto self = weak.lock()) self->holdTimerFired();
        });
        break;
      case HotkeyGestureAction::cancelHoldPreparation:
        call(callbacks_.onCancelPreparedHold);
        break;
      case HotkeyGestureAction::cancelHoldStart:
        pendingHoldStart_.cancel();
        break;
      case HotkeyGestureAction::scheduleSecondTapWindow:
        pendingSecondTapWindow_ = main_->asyncAfter(secondTapWindowSeconds, [weak] {
          if (auto self = weak.lock()) self->secondTapWindowExpired();
        });
        break;
      case HotkeyGestureAction::cancelSecondTapWindow:
        pendingSecondTapWindow_.cancel();
        break;
      case HotkeyGestureAction::startHold:
        log(std::string(triggerKey::displayName(triggerKey_)) + " HOLD ACTIVATED (XInput 2)");
        call(callbacks_.onKeyDown);
        break;
      case HotkeyGestureAction::stopHold:
        call(callbacks_.onKeyUp);
        break;
      case HotkeyGestureAction::startDoubleClick:
        log(std::string(triggerKey::displayName(triggerKey_)) + " DOUBLE CLICK (XInput 2)");
        call(callbacks_.onDoubleClick);
        break;
    }
  }
}

}  // namespace vk
