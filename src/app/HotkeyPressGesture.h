#pragma once

#include <vector>

namespace vk {

enum class HotkeyGestureAction {
  beginHoldPreparation,
  scheduleHoldStart,
  cancelHoldPreparation,
  cancelHoldStart,
  scheduleSecondTapWindow,
  cancelSecondTapWindow,
  startHold,
  stopHold,
  startDoubleClick,
};

// The trigger key's hold / double-tap logic without timers or side effects:
// each transition updates the flags and says what the key monitor must do.
struct HotkeyPressGesture {
  using Actions = std::vector<HotkeyGestureAction>;

  bool isKeyPressed = false;
  bool isHoldActive = false;
  bool isAwaitingSecondTap = false;
  bool isDoubleClickActive = false;

  Actions keyPressed();
  Actions keyReleased(bool triggerStillDown);
  Actions holdTimerFired();
  void secondTapWindowExpired();
  // Another key went down while the trigger was down: a key combination.
  Actions otherKeyPressed();
};

}  // namespace vk
