#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Published.h"

namespace vk {

// Bits of a key event's modifier flags that the trigger keys are tested on.
namespace modifierFlag {
// The function (Fn) key is down.
constexpr uint64_t function = 0x800000;
// Device-dependent bit: the right Option key is down (its left twin is 0x20).
constexpr uint64_t rightOptionDevice = 0x40;
}  // namespace modifierFlag

struct KeyEvent {
  // A click's window that is no application's: the desktop, a window's frame.
  static constexpr uint64_t noWindow = 0;

  uint16_t keyCode = 0;
  // The whole modifier state carried by the event, device-dependent bits included.
  uint64_t modifierFlags = 0;
  // Where a click landed: the top-level window of the application under the
  // pointer (the window the desktop names as the active one when it is in
  // front), or `noWindow`; none when that could not be told. Keys have none:
  // they go wherever the focus is.
  std::optional<uint64_t> window;
};

// `pointerButtonDown` is no key: a click of a pointer button (the wheel
// aside), whose `keyCode` is the button's number; it may move a field's caret.
enum class KeyEventType { flagsChanged, keyDown, pointerButtonDown };

// System-wide keyboard observation. Handlers run on the main thread; nothing
// is ever consumed, every event still reaches its application.
class KeyEvents {
 public:
  using Handler = std::function<void(const KeyEvent&)>;

  virtual ~KeyEvents() = default;
  // Events addressed to other applications. The monitor ends with the subscription.
  [[nodiscard]] virtual Subscription addGlobalMonitor(KeyEventType type, Handler handler) = 0;
  // Events addressed to this application.
  [[nodiscard]] virtual Subscription addLocalMonitor(KeyEventType type, Handler handler) = 0;
  // The modifier state of the keyboard right now, not of any one event.
  virtual uint64_t currentModifierFlags() const = 0;
  // How many times a key of the user's went down or up (modifiers included,
  // repeats aside) or they clicked, counted as the desktop reports it, ahead
  // of the monitors' handlers on the main thread: read between keys of ours,
  // it tells at once that the user did something meanwhile. Any thread.
  virtual uint64_t userInputCount() const = 0;
  // The `userInputCount` up to which the monitors' handlers have been handed
  // every event: equal to it once nothing the user did is still on its way
  // to them. Main thread.
  virtual uint64_t userInputHandledCount() const = 0;
  // How many times the user pressed a paste shortcut (Control with V, Shift
  // with Insert), counted as the desktop reports it, ahead of the monitors'
  // handlers. Any thread.
  virtual uint64_t pasteKeysCount() const = 0;
};

}  // namespace vk
