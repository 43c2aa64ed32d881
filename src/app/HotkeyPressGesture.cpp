/*
 * Tells a hold, a double tap and a key combination apart on one key, using four flags that the
 * methods share. A press asks for the hold timer, which turns the press into a running hold; a
 * release ends that hold or, after a short tap, opens the window in which the next press counts as
 * the second tap. Actions come back in the order they are to be run, with the flags already
 * changed.
 */
#include "app/HotkeyPressGesture.h"

namespace vk {

using Action = HotkeyGestureAction;

HotkeyPressGesture::Actions HotkeyPressGesture::keyPressed() {
  if (isKeyPressed) return {};  // key repeat or a second monitor's copy
  isKeyPressed = true;
  if (isAwaitingSecondTap) {
    isAwaitingSecondTap = false;
    isDoubleClickActive = true;
    return {Action::cancelSecondTapWindow, Action::startDoubleClick};
  }
  return {Action::beginHoldPreparation, Action::scheduleHoldStart};
}

HotkeyPressGesture::Actions HotkeyPressGesture::keyReleased(bool triggerStillDown) {
  if (!isKeyPressed || triggerStillDown) return {};
  isKeyPressed = false;
  if (isHoldActive) {
    isHoldActive = false;
    return {Action::cancelHoldStart, Action::stopHold};
  }
  if (isDoubleClickActive) {
    isDoubleClickActive = false;
    return {Action::cancelHoldStart, Action::cancelHoldPreparation};
  }
  isAwaitingSecondTap = true;
  return {Action::cancelHoldStart, Action::cancelHoldPreparation, Action::scheduleSecondTapWindow};
}

HotkeyPressGesture::Actions HotkeyPressGesture::holdTimerFired() {
  // A timer that fires after the release finds no pressed key and changes nothing.
  if (!isKeyPressed || isHoldActive || isAwaitingSecondTap || isDoubleClickActive) return {};
  isHoldActive = true;
  return {Action::startHold};
}

void HotkeyPressGesture::secondTapWindowExpired() { isAwaitingSecondTap = false; }

HotkeyPressGesture::Actions HotkeyPressGesture::otherKeyPressed() {
  if (!isKeyPressed) return {};
  Actions actions;
  if (isHoldActive) {
    isHoldActive = false;
    actions.push_back(Action::stopHold);
  }
  actions.push_back(Action::cancelHoldStart);
  actions.push_back(Action::cancelHoldPreparation);
  // With the press forgotten here, the trigger's own release returns no actions, so a combination
  // never opens the second-tap window.
  isKeyPressed = false;
  return actions;
}

}  // namespace vk
