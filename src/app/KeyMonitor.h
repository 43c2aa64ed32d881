#pragma once

#include <functional>
#include <memory>

#include "app/HotkeyPressGesture.h"
#include "app/TriggerKey.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"
#include "platform/MainQueue.h"

namespace vk {


struct KeyMonitorCallbacks {
  std::function<void()> onPrepareHold;         // trigger pressed: cue and priming
  std::function<void()> onCancelPreparedHold;  // released early, or a combination
  std::function<void()> onKeyDown;             // held 0.35 s: start hold-to-talk
  std::function<void()> onKeyUp;               // the hold ended
  std::function<void()> onDoubleClick;         // second tap: start hands-free
};

// Watches the trigger key system-wide and turns its presses into the gesture
// callbacks. Main thread only.
class KeyMonitor : public std::enable_shared_from_this<KeyMonitor> {
 public:
  static constexpr double holdThresholdSeconds = 0.35;
  static constexpr double secondTapWindowSeconds = 0.25;

  // `keyboard` may be none: then a held Alt trigger still reaches the
  // focused application as a lone Alt.
  static std::shared_ptr<KeyMonitor> create(TriggerKey triggerKey, KeyMonitorCallbacks callbacks,
                                            std::shared_ptr<KeyEvents> keyEvents, std::shared_ptr<MainQueue> main,
                                            std::shared_ptr<const Clock> clock, std::shared_ptr<Defaults> defaults,
                                            std::shared_ptr<Keyboard> keyboard);

  // Installs the four monitors; a second start replaces the first one's.
  void start();
  // Removes the monitors and cancels both timers; the gesture is left as it is.
  void stop();

  TriggerKey triggerKey() const { return triggerKey_; }
  // The menu's order: stop(), setTriggerKey(), triggerKeyDidChange(), start().
  void setTriggerKey(TriggerKey key) { triggerKey_ = key; }
  // Ends whatever the old key had going, and forgets the gesture.
  void triggerKeyDidChange();

  const HotkeyPressGesture& gesture() const { return gesture_; }

 private:
  KeyMonitor(TriggerKey triggerKey, KeyMonitorCallbacks callbacks, std::shared_ptr<KeyEvents> keyEvents,
             std::shared_ptr<MainQueue> main, std::shared_ptr<const Clock> clock, std::shared_ptr<Defaults> defaults,
             std::shared_ptr<Keyboard> keyboard);

  void handleFlagsChanged(const KeyEvent& event);
  void handleOtherKeyDown();
  void maskLoneAlt();
  void holdTimerFired();
  void secondTapWindowExpired();
  void perform(const HotkeyPressGesture::Actions& actions);
  static void call(const std::function<void()>& callback);

  const KeyMonitorCallbacks callbacks_;
  std::shared_ptr<KeyEvents> keyEvents_;
  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Defaults> defaults_;
  std::shared_ptr<Keyboard> keyboard_;

  Subscription globalMonitor_, localMonitor_;
  Subscription globalKeyDownMonitor_, localKeyDownMonitor_;
  HotkeyPressGesture gesture_;
  WorkItem pendingHoldStart_;
  WorkItem pendingSecondTapWindow_;
  TriggerKey triggerKey_;
};

}  // namespace vk
