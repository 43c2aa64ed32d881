#include "platform/linux/X11Keys.h"

#include <X11/keysym.h>

#include <cstring>
#include <utility>

#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"

namespace vk::linux_backend {

namespace {

struct VirtualKeyName {
  uint16_t virtualKey;
  KeySym keysym;
};

constexpr VirtualKeyName virtualKeys[] = {
    {keyCode::a, XK_a},
    {keyCode::z, XK_z},
    {keyCode::v, XK_v},
    {keyCode::returnKey, XK_Return},
    {keyCode::deleteKey, XK_BackSpace},
    {keyCode::leftArrow, XK_Left},
};

struct ModifierBits {
  ModifierKey key;
  // The device-independent bit and the bit of the key's side.
  uint64_t flags;
  uint16_t virtualKey;
};

constexpr uint64_t shiftFlag = 0x20000, optionFlag = 0x80000, commandFlag = 0x100000;
constexpr ModifierBits modifierBits[] = {
    {ModifierKey::leftShift, shiftFlag | 0x2, 56},
    {ModifierKey::rightShift, shiftFlag | 0x4, 60},
    {ModifierKey::leftCommand, commandFlag | 0x8, 55},
    {ModifierKey::rightCommand, commandFlag | 0x10, 54},
    {ModifierKey::leftOption, optionFlag | 0x20, 58},
    {ModifierKey::rightOption, optionFlag | modifierFlag::rightOptionDevice, 61},
};

ModifierKey roleOfKeysym(KeySym keysym) {
  switch (keysym) {
    case XK_Shift_L:
      return ModifierKey::leftShift;
    case XK_Shift_R:
      return ModifierKey::rightShift;
    case XK_Control_L:
      return ModifierKey::leftCommand;
    case XK_Control_R:
      return ModifierKey::rightCommand;
    case XK_Alt_L:
    case XK_Meta_L:
      return ModifierKey::leftOption;
    case XK_Alt_R:
    case XK_Meta_R:
      return ModifierKey::rightOption;
    default:
      return ModifierKey::none;
  }
}

}  // namespace

std::optional<KeySym> keysymForVirtualKey(uint16_t virtualKey) {
  for (const auto& key : virtualKeys) {
    if (key.virtualKey == virtualKey) return key.keysym;
  }
  return std::nullopt;
}

uint16_t virtualKeyForKeysym(KeySym keysym) {
  for (const auto& key : virtualKeys) {
    if (key.keysym == keysym) return key.virtualKey;
  }
  return noVirtualKey;
}

uint16_t virtualKeyForModifier(ModifierKey key) {
  for (const auto& bits : modifierBits) {
    if (bits.key == key) return bits.virtualKey;
  }
  return noVirtualKey;
}

ModifierKeys readModifierKeys(Display* display) {
  ModifierKeys roles{};
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  for (int keycode = minKeycode; keycode <= maxKeycode && keycode < 256; ++keycode) {
    roles[keycode] = roleOfKeysym(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
  }
  // The key names come with the keyboard's description (which holds the
  // keycode range) and a names request of their own.
  if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == x11::success && keyboard->names &&
        keyboard->names->keys) {
      for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code && keycode < 256; ++keycode) {
        const char* name = keyboard->names->keys[keycode].name;
        if (std::strncmp(name, "RALT", XkbKeyNameLength) == 0) roles[keycode] = ModifierKey::rightOption;
      }
    }
    XkbFreeKeyboard(keyboard, 0, 1);
  }
  return roles;
}

uint64_t modifierFlags(const KeycodeSet& down, const ModifierKeys& roles) {
  uint64_t flags = 0;
  for (size_t keycode = 0; keycode < down.size(); ++keycode) {
    if (!down[keycode]) continue;
    for (const auto& bits : modifierBits) {
      if (bits.key == roles[keycode]) flags |= bits.flags;
    }
  }
  return flags;
}

KeycodeSet keysDown(Display* display) {
  char map[32] = {};
  XQueryKeymap(display, map);
  KeycodeSet down;
  for (size_t keycode = 0; keycode < down.size(); ++keycode) {
    if (map[keycode / 8] & (1 << (keycode % 8))) down.set(keycode);
  }
  return down;
}

namespace {
// An announced event that never arrived (the server dropped it) must not
// swallow a real one much later.
constexpr auto ledgerLifetime = std::chrono::seconds(2);
}  // namespace

void SyntheticKeyLedger::expect(unsigned keycode, bool press) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  dropStale(now);
  entries_.push_back({keycode, press, now});
}

bool SyntheticKeyLedger::consume(unsigned keycode, bool press) {
  std::lock_guard lock(mutex_);
  dropStale(std::chrono::steady_clock::now());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->keycode == keycode && it->press == press) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void SyntheticKeyLedger::dropStale(std::chrono::steady_clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > ledgerLifetime) entries_.pop_front();
}

}  // namespace vk::linux_backend
