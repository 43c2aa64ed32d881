#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vk {

// Until when (seconds since the reference date) key events are our own
// synthetic ones: stamped before every synthetic press, read by the trigger-key
// monitor.
inline constexpr const char* syntheticKeySuppressionUntilKey = "com.vantrelkesto.syntheticKeySuppressionUntil";

// Virtual key codes of the keys the system presses (the desktop's own layout-
// independent codes; each backend maps them to its keys).
namespace keyCode {
constexpr uint16_t a = 0;
constexpr uint16_t z = 6;
constexpr uint16_t v = 9;
constexpr uint16_t returnKey = 36;
constexpr uint16_t deleteKey = 51;
constexpr uint16_t leftArrow = 123;
}  // namespace keyCode

// Modifier flags of a synthetic key press. Command is the shortcut modifier
// (Control on Linux desktops).
namespace keyFlag {
constexpr uint64_t none = 0;
constexpr uint64_t shift = 0x20000;
// Alt.
constexpr uint64_t option = 0x80000;
constexpr uint64_t command = 0x100000;
}  // namespace keyFlag

// One prepared key press (down and up). Made before anything is posted, so a
// press that cannot be made never posts half of itself.
class KeyPress {
 public:
  virtual ~KeyPress() = default;
  // Posts key-down then key-up with exactly `flags` held: modifiers the user
  // holds are hidden for the press. A non-empty `text` (at most 20 UTF-16
  // units) is what the press types instead of the key's own character.
  // False, with nothing posted, when a modifier the user holds cannot be
  // hidden: the press would mean something else to the application.
  virtual bool post(uint64_t flags, const std::u16string& text = {}) = 0;
  // A last look, taken right before the key goes out, once all else is
  // ready: false keeps it back (`post` gives false, nothing posted).
  void setLastLook(std::function<bool()> look) { lastLook_ = std::move(look); }

 protected:
  bool lastLookAllows() const { return !lastLook_ || lastLook_(); }

 private:
  std::function<bool()> lastLook_;
};

// Synthetic keyboard input to whatever application has the focus. Main thread.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // None when the desktop cannot make the events.
  virtual std::unique_ptr<KeyPress> makeKeyPress(uint16_t keyCode) = 0;
  // Presses and releases a key that no application binds and that types
  // nothing, leaving the held modifiers as they are: a modifier held across
  // it was not pressed alone, so its release opens no menu. False when the
  // desktop cannot.
  virtual bool tapUnboundKey() = 0;
  // True while a modifier is in force that no press can hide (held on
  // another keyboard, or locked): every press posted now would be refused.
  // A keyboard that cannot tell says false.
  virtual bool refusesPresses() { return false; }
};

}  // namespace vk
