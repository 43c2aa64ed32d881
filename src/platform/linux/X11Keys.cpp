// XInput 1's declarations need Xlib's macros, which X11Connection.h takes
// away: it comes before our own header.
#include <X11/extensions/XInput.h>

#include "platform/linux/X11Keys.h"

#include <X11/keysym.h>

#include <cstring>
#include <utility>

#include "platform/KeyEvents.h"
#include "platform/Keyboard.h"

namespace vk::linux_backend {

namespace {

// Translates between X keycodes or keysyms and the program's virtual key codes and modifier flags,
// reads which keys the server holds down, and remembers announced synthetic key events. Two tables
// drive the translations; readModifierKeys assigns roles to keycodes, and modifierFlags combines
// those roles with a KeycodeSet of held keys. Such a set comes either from keysDown, for all
// keyboards, or from XTestKeyboardKeys, which finds the XTest device, opens it once and queries it
// on each read. SyntheticKeyLedger talks to no server: expect must come before the matching
// consume, and a mutex guards the entries they share.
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

constexpr uint64_t shiftFlag = keyFlag::shift, optionFlag = keyFlag::option, commandFlag = keyFlag::command;
// ModifierKey::none has no row, so virtualKeyForModifier returns noVirtualKey for it and
// modifierFlags adds no bits.
constexpr ModifierBits modifierBits[] = {
    {ModifierKey::leftShift, shiftFlag | 0x2, 56},
    {ModifierKey::rightShift, shiftFlag | 0x4, 60},
    {ModifierKey::leftCommand, commandFlag | 0x8, 55},
    {ModifierKey::rightCommand, commandFlag | 0x10, 54},
    {ModifierKey::leftOption, optionFlag | 0x20, 58},
    {ModifierKey::rightOption, optionFlag | modifierFlag::rightOptionDevice, 61},
};

// Meta counts as Option too; a keysym outside these cases, such as a lock key's, gives none.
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

// Makes two passes over one zeroed table, where zero is ModifierKey::none: first the keysyms, then
// the physical names, which win. If the names can't be read, the keysym roles stand.
ModifierKeys readModifierKeys(Display* display) {
  ModifierKeys roles{};
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  for (int keycode = minKeycode; keycode <= maxKeycode && keycode < 256; ++keycode) {
    // Group 0, level 0 is the unshifted keysym of the first layout group, so modifiers held now
    // don't change the role.
    roles[keycode] = roleOfKeysym(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
  }
  // The key names come with the keyboard's description (which holds the
  // keycode range) and a names request of their own.
  if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == x11::success && keyboard->names &&
        keyboard->names->keys) {
      for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code && keycode < 256; ++keycode) {
        const char* name = keyboard->names->keys[keycode].name;
        // A four-letter key name fills its field with no terminating zero, so the comparison must
        // be bounded.
        if (std::strncmp(name, "RALT", XkbKeyNameLength) == 0) roles[keycode] = ModifierKey::rightOption;
      }
    }
    // The last argument frees the whole description, including the names fetched into it.
    XkbFreeKeyboard(keyboard, 0, 1);
  }
  return roles;
}

uint64_t modifierFlags(const KeycodeSet& down, const ModifierKeys& roles) {
  uint64_t flags = 0;
  for (size_t keycode = 0; keycode < down.size(); ++keycode) {
    if (!down[keycode]) continue;
    for (const auto& bits : modifierBits) {
      // With both Shift keys held the result has shiftFlag | 0x6; once the left one is up it has
      // shiftFlag | 0x4, so the shared bit stays until both are released.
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
    // One bit per keycode, lowest bit first: keycode 50 is bit 2 of byte 6.
    if (map[keycode / 8] & (1 << (keycode % 8))) down.set(keycode);
  }
  return down;
}

// Owns the opened device but not the display, which must still be open when this is destroyed.
// XCloseDevice has no reply, so the trap's destructor waits for a possible error before it puts
// the old handler back.
struct XTestKeyboardKeys::Device {
  Display* display;
  XDevice* device;
  ~Device() {
    X11ErrorTrap trap(display);
    XCloseDevice(display, device);
  }
};

namespace {

// The XTest keyboard of the master keyboard that XTest's core events go
// through: the client pointer's partner, the first master keyboard when no
// client pointer is set.
std::optional<int> xtestKeyboardId(Display* display) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (!devices) return std::nullopt;
  // Below zero means no master yet, which lets the fallback loop run, also when the client pointer
  // is not in the device list.
  int master = -1;
  if (int pointer = 0; XIGetClientPointer(display, x11::noResource, &pointer)) {
    for (int i = 0; i < count; ++i)
      if (devices[i].deviceid == pointer && devices[i].use == XIMasterPointer) master = devices[i].attachment;
  }
  for (int i = 0; i < count && master < 0; ++i)
    if (devices[i].use == XIMasterKeyboard) master = devices[i].deviceid;
  // The name alone is not enough: with several master keyboards, each can have an XTEST slave of
  // its own.
  std::optional<int> found;
  for (int i = 0; i < count && !found; ++i) {
    const XIDeviceInfo& device = devices[i];
    if (device.use == XISlaveKeyboard && device.attachment == master && device.name &&
        std::strstr(device.name, "XTEST"))
      found = device.deviceid;
  }
  XIFreeDeviceInfo(devices);
  return found;
}

}  // namespace

std::unique_ptr<XTestKeyboardKeys> XTestKeyboardKeys::open(Display* display) {
  auto id = xtestKeyboardId(display);
  if (!id) return nullptr;
  // The device may vanish between the listing and the opening; the trap turns that error into
  // nullptr.
  X11ErrorTrap trap(display);
  XDevice* device = XOpenDevice(display, static_cast<XID>(*id));
  if (trap.failed() || !device) return nullptr;
  return std::unique_ptr<XTestKeyboardKeys>(
      new XTestKeyboardKeys(display, std::unique_ptr<Device>(new Device{display, device})));
}

XTestKeyboardKeys::XTestKeyboardKeys(Display* display, std::unique_ptr<Device> device)
    : display_(display), device_(std::move(device)) {}

// Defined here because unique_ptr needs the complete Device to delete it, and the header only
// declares it.
XTestKeyboardKeys::~XTestKeyboardKeys() = default;

std::optional<KeycodeSet> XTestKeyboardKeys::down() { return read(true); }

std::optional<KeycodeSet> XTestKeyboardKeys::downWhileServerHeld() { return read(false); }

// XQueryDeviceState waits for its reply, so its own error is counted by the time it returns. That
// is why the trap can skip its syncs when waitForEarlier is false, provided no earlier request is
// still unanswered.
std::optional<KeycodeSet> XTestKeyboardKeys::read(bool waitForEarlier) {
  X11ErrorTrap trap(display_, waitForEarlier);
  XDeviceState* state = XQueryDeviceState(display_, device_->device);
  if (trap.failed() || !state) return std::nullopt;
  std::optional<KeycodeSet> down;
  const XInputClass* item = state->data;
  for (int i = 0; i < state->num_classes && !down; ++i) {
    if (item->c_class == KeyClass) {
      const auto* keys = reinterpret_cast<const XKeyState*>(item);
      // Set before the scan, so a keyboard with no key held gives an empty set, while nullopt
      // means the state could not be read or had no key class.
      down.emplace();
      for (size_t keycode = 0; keycode < down->size(); ++keycode)
        if (keys->keys[keycode / 8] & (1 << (keycode % 8))) down->set(keycode);
    }
    // Class records vary in size, so each one's own length leads to the next.
    item = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(item) + item->length);
  }
  XFreeDeviceState(state);
  return down;
}

namespace {
// An announced event that never arrived (the server dropped it) must not
// swallow a real one much later.
constexpr auto ledgerLifetime = std::chrono::seconds(2);
}  // namespace

// Must be called before the event is sent, as XTestKeyboard::fake does, or the event could be
// looked up before its entry exists.
void SyntheticKeyLedger::expect(unsigned keycode, bool press) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  dropStale(now);
  entries_.push_back({keycode, press, now});
}

// Removes only the first match, wherever it stands: after a tap of keycode 38 announces a press
// and a release, a press event takes just the press entry.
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

// The caller must hold mutex_. New entries go to the back, so the loop stops at the first one
// young enough; an entry exactly two seconds old is kept.
void SyntheticKeyLedger::dropStale(std::chrono::steady_clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > ledgerLifetime) entries_.pop_front();
}

}  // namespace vk::linux_backend
