#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/X11Connection.h"

namespace vk::linux_backend {

// The desktop-independent virtual key code of a key that has none.
constexpr uint16_t noVirtualKey = 0xFFFF;

// The virtual key codes of the keys the system presses, and their X keysyms.
std::optional<KeySym> keysymForVirtualKey(uint16_t virtualKey);
uint16_t virtualKeyForKeysym(KeySym keysym);

// What a keycode does as a modifier, if anything.
enum class ModifierKey : uint8_t { none, leftShift, rightShift, leftCommand, rightCommand, leftOption, rightOption };
// The virtual key code of a modifier key (noVirtualKey for none). Control
// plays Command here, so the Control keys carry Command's codes.
uint16_t virtualKeyForModifier(ModifierKey key);

using KeycodeSet = std::bitset<256>;
using ModifierKeys = std::array<ModifierKey, 256>;

// The modifier role of every keycode in the current keymap. The right Alt key
// is found by its physical name ("RALT"), so a layout that makes it AltGr
// still has it.
ModifierKeys readModifierKeys(Display* display);
// The event flags of the held keys: the Shift/Command/Option bits and the
// left/right device bits.
uint64_t modifierFlags(const KeycodeSet& down, const ModifierKeys& roles);
// The keys the server holds down right now, on any keyboard.
KeycodeSet keysDown(Display* display);

// The keys that the XTest keyboard of the core keyboard holds, apart from
// every other keyboard: the only ones an XTest release lets go of. Our own
// presses come from it, and so do those of every other XTest client
// (xdotool, VNC servers, on-screen keyboards).
class XTestKeyboardKeys {
 public:
  // None when the server names no XTest keyboard or it cannot be opened.
  static std::unique_ptr<XTestKeyboardKeys> open(Display* display);
  ~XTestKeyboardKeys();
  XTestKeyboardKeys(const XTestKeyboardKeys&) = delete;
  XTestKeyboardKeys& operator=(const XTestKeyboardKeys&) = delete;
  // None when the server no longer answers for the device.
  std::optional<KeycodeSet> down();
  // The same in one round trip, for a connection that holds the server and
  // has no request of its own left unanswered.
  std::optional<KeycodeSet> downWhileServerHeld();

 private:
  struct Device;
  XTestKeyboardKeys(Display* display, std::unique_ptr<Device> device);

  std::optional<KeycodeSet> read(bool waitForEarlier);

  Display* display_;
  std::unique_ptr<Device> device_;
};

// The key events our own synthetic presses are about to cause, so that the
// key monitor can tell them from the user's.
class SyntheticKeyLedger {
 public:
  void expect(unsigned keycode, bool press);
  // True (and forgotten) when the event was announced as ours.
  bool consume(unsigned keycode, bool press);

 private:
  struct Entry {
    unsigned keycode;
    bool press;
    std::chrono::steady_clock::time_point at;
  };
  void dropStale(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace vk::linux_backend
