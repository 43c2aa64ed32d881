#include "platform/linux/XTestKeyboard.h"

#include <X11/keysym.h>

#include <algorithm>

#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

class XTestKeyPress : public KeyPress {
 public:
  XTestKeyPress(std::shared_ptr<XTestKeyboard> keyboard, KeySym keysym)
      : keyboard_(std::move(keyboard)), keysym_(keysym) {}
  bool post(uint64_t flags, const std::u16string& text) override {
    return keyboard_->post(keysym_, flags, text, [this] { return lastLookAllows(); });
  }

 private:
  std::shared_ptr<XTestKeyboard> keyboard_;
  KeySym keysym_;
};

// The keysym that types a character; none for control characters other than
// line breaks and tabs.
std::optional<KeySym> keysymForCharacter(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return std::nullopt;
  // Latin-1 keysyms are the code points themselves; the rest of Unicode lives
  // at 0x01000000 + code point.
  if (c < 0x100) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 + c);
}

std::vector<KeySym> typedKeysyms(const std::u16string& text) {
  std::vector<KeySym> keysyms;
  std::u32string characters = unicode::toUtf32(unicode::toUtf8(text));
  for (size_t i = 0; i < characters.size(); ++i) {
    // A CR LF pair is one line break.
    if (characters[i] == U'\n' && i > 0 && characters[i - 1] == U'\r') continue;
    if (auto keysym = keysymForCharacter(characters[i])) keysyms.push_back(*keysym);
  }
  return keysyms;
}

bool isLockKey(KeySym keysym) {
  return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock || keysym == XK_Scroll_Lock;
}

}  // namespace

std::shared_ptr<XTestKeyboard> XTestKeyboard::create(std::shared_ptr<X11Connection> connection,
                                                     std::shared_ptr<MainQueue> main,
                                                     std::shared_ptr<SyntheticKeyLedger> ledger) {
  if (!connection) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::shared_ptr<XTestKeyboard>(new XTestKeyboard(std::move(connection), std::move(main), std::move(ledger)));
}

XTestKeyboard::XTestKeyboard(std::shared_ptr<X11Connection> connection, std::shared_ptr<MainQueue> main,
                             std::shared_ptr<SyntheticKeyLedger> ledger)
    : connection_(std::move(connection)),
      main_(std::move(main)),
      ledger_(std::move(ledger)),
      ourKeys_(XTestKeyboardKeys::open(connection_->display())) {}

XTestKeyboard::~XTestKeyboard() { releaseSpareKeys(); }

std::unique_ptr<KeyPress> XTestKeyboard::makeKeyPress(uint16_t keyCode) {
  auto keysym = keysymForVirtualKey(keyCode);
  if (!keysym) return nullptr;
  return std::make_unique<XTestKeyPress>(shared_from_this(), *keysym);
}

void XTestKeyboard::fake(unsigned keycode, bool press) {
  ledger_->expect(keycode, press);
  XTestFakeKeyEvent(connection_->display(), keycode, press ? x11::yes : x11::no, CurrentTime);
}

void XTestKeyboard::tap(unsigned keycode) {
  fake(keycode, true);
  fake(keycode, false);
}

KeycodeSet XTestKeyboard::keysWeCanRelease() {
  if (ourKeys_) {
    if (auto down = ourKeys_->down()) return *down;
  }
  return keysDown(connection_->display());
}

std::vector<unsigned> XTestKeyboard::modifierKeysAmong(const KeycodeSet& down) {
  Display* display = connection_->display();
  std::vector<unsigned> held;
  XModifierKeymap* modifiers = XGetModifierMapping(display);
  if (!modifiers) return held;
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex) continue;
    for (int i = 0; i < modifiers->max_keypermod; ++i) {
      unsigned keycode = modifiers->modifiermap[row * modifiers->max_keypermod + i];
      if (keycode == 0 || keycode >= 256 || !down[keycode]) continue;
      // Pressing a lock key again would toggle it.
      if (isLockKey(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0))) continue;
      if (std::find(held.begin(), held.end(), keycode) == held.end()) held.push_back(keycode);
    }
  }
  XFreeModifiermap(modifiers);
  // The right Alt key is in no modifier row where the layout makes it AltGr,
  // yet it shifts what our keys type. The layout's key roles take round trips
  // to the server: read only when a key down is not in a row.
  const auto inRows = [&](unsigned keycode) { return std::find(held.begin(), held.end(), keycode) != held.end(); };
  std::vector<unsigned> others;
  for (unsigned keycode = 0; keycode < down.size(); ++keycode)
    if (down[keycode] && !inRows(keycode)) others.push_back(keycode);
  if (others.empty()) return held;
  const ModifierKeys roles = readModifierKeys(display);
  for (unsigned keycode : others)
    if (roles[keycode] != ModifierKey::none) held.push_back(keycode);
  return held;
}

unsigned XTestKeyboard::keycodeFor(KeySym keysym, std::set<unsigned>& usedInThisPress) {
  Display* display = connection_->display();
  if (KeyCode keycode = XKeysymToKeycode(display, keysym);
      keycode != 0 && XkbKeycodeToKeysym(display, keycode, 0, 0) == keysym) {
    return keycode;
  }
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->keysym == keysym) {
      bound_.splice(bound_.end(), bound_, it);
      usedInThisPress.insert(it->keycode);
      return it->keycode;
    }
  }
  unsigned keycode = keycodeToBind(usedInThisPress);
  std::vector<KeySym> original;
  if (auto reused = std::find_if(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.keycode == keycode; });
      reused != bound_.end()) {
    original = std::move(reused->original);
    bound_.erase(reused);
  } else {
    int perKeycode = 0;
    if (KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &perKeycode)) {
      original.assign(map, map + perKeycode);
      XFree(map);
    }
  }
  // The same keysym on both levels, so neither Shift nor an upper-case
  // letter's implied lower case changes what it types.
  KeySym keysyms[2] = {keysym, keysym};
  XChangeKeyboardMapping(display, static_cast<int>(keycode), 2, keysyms, 1);
  XSync(display, x11::no);
  connection_->discardEvents();
  bound_.push_back({keysym, keycode, std::move(original)});
  usedInThisPress.insert(keycode);
  return keycode;
}

unsigned XTestKeyboard::freeKeycode() {
  Display* display = connection_->display();
  int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  // Read now, not at start-up: the layout may have changed since.
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1,
                                    &perKeycode);
  if (!map) return 0;
  unsigned free = 0;
  for (int keycode = minKeycode; keycode <= maxKeycode && free == 0; ++keycode) {
    const KeySym* keysyms = map + (keycode - minKeycode) * perKeycode;
    if (std::all_of(keysyms, keysyms + perKeycode, [](KeySym k) { return k == NoSymbol; })) free = keycode;
  }
  XFree(map);
  return free;
}

unsigned XTestKeyboard::keycodeToBind(const std::set<unsigned>& usedInThisPress) {
  if (unsigned free = freeKeycode(); free != 0) return free;
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(connection_->display(), &minKeycode, &maxKeycode);
  auto reuse = std::find_if(bound_.begin(), bound_.end(),
                            [&](const Binding& b) { return !usedInThisPress.count(b.keycode); });
  if (reuse != bound_.end()) return reuse->keycode;
  if (!bound_.empty()) return bound_.front().keycode;
  return static_cast<unsigned>(maxKeycode);
}

bool XTestKeyboard::post(KeySym keysym, uint64_t flags, const std::u16string& text,
                         const std::function<bool()>& lastLook) {
  Display* display = connection_->display();
  connection_->discardEvents();  // takes in layout changes made meanwhile
  std::set<unsigned> used;
  std::vector<KeySym> typed = text.empty() ? std::vector<KeySym>{keysym} : typedKeysyms(text);
  std::vector<unsigned> keys;
  for (KeySym k : typed) keys.push_back(keycodeFor(k, used));

  std::vector<unsigned> requested;
  if (flags & keyFlag::shift) requested.push_back(keycodeFor(XK_Shift_L, used));
  if (flags & keyFlag::command) requested.push_back(keycodeFor(XK_Control_L, used));
  bool keptBack = false;
  const bool posted = withModifiersLifted([&](const XkbStateRec& state) {
    // Everything is ready: nothing more waits between this look and the keys.
    if (!lastLook()) {
      keptBack = true;
      return;
    }
    // A locked Caps Lock would turn typed letters into capitals.
    const bool unlockCaps = !text.empty() && (state.locked_mods & LockMask);
    if (unlockCaps) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    for (unsigned keycode : requested) fake(keycode, true);
    for (unsigned keycode : keys) tap(keycode);
    for (auto it = requested.rbegin(); it != requested.rend(); ++it) fake(*it, false);
    if (unlockCaps) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
  });
  // Keys bound for this press are given back as after any other.
  releaseSpareKeysLater();
  return posted && !keptBack;
}

bool XTestKeyboard::refusesPresses() {
  connection_->discardEvents();
  XkbStateRec state{};
  if (XkbGetState(connection_->display(), XkbUseCoreKbd, &state) == x11::success) {
    const unsigned ignorable = ignorableModifiers();
    // Nothing in force at all: no need to lift anything to know.
    if ((state.mods & ~ignorable) == 0) return false;
    // A lock stays in force whatever is lifted: no need to lift the user's
    // keys (and press them again) on every look while the keys wait.
    if ((state.locked_mods & ~ignorable) != 0) return true;
  }
  return !withModifiersLifted(nullptr);
}

bool XTestKeyboard::withModifiersLifted(const std::function<void(const XkbStateRec&)>& keys) {
  Display* display = connection_->display();
  // The user's modifiers (the held trigger key among them) must not change
  // what the press means; they are held again afterwards. A modifier pressed
  // again and then let go by the user would read as pressed alone, which
  // opens the menu bar of Firefox and Qt applications, where the next keys
  // then go: an unbound key goes by while it is down again. Without one,
  // nothing is lifted and nothing sent. All that can be is read before the
  // server is held.
  const std::vector<unsigned> modifiersHeld = modifierKeysAmong(keysWeCanRelease());
  const unsigned unbound = modifiersHeld.empty() ? 0 : freeKeycode();
  if (!modifiersHeld.empty() && unbound == 0) return false;
  const unsigned ignorable = ignorableModifiers();
  // The keys go out only when the server's modifiers are down to what they
  // ask for: a modifier still held (on a physical keyboard, latched) would
  // make Alt shortcuts of them.
  XkbStateRec state{};
  auto clear = [&] {
    return XkbGetState(display, XkbUseCoreKbd, &state) == x11::success && (state.mods & ~ignorable) == 0;
  };
  if (modifiersHeld.empty()) {
    const bool sent = clear();
    if (sent && keys) keys(state);
    XSync(display, x11::no);
    connection_->discardEvents();
    return sent;
  }
  bool sent = false;
  {
    // Another XTest client's release of a key we lift would find it up
    // already and be lost; ours then held it down for good. The server takes
    // no other client's requests until the key is held again, and only for
    // that: two round trips, to know what is held and what it left in force.
    X11ServerGrab grab(display);
    const std::optional<KeycodeSet> ours = ourKeys_ ? ourKeys_->downWhileServerHeld() : std::nullopt;
    const KeycodeSet down = ours ? *ours : keysDown(display);
    std::vector<unsigned> held = modifiersHeld;
    std::erase_if(held, [&](unsigned keycode) { return !down[keycode]; });
    for (unsigned keycode : held) fake(keycode, false);
    // Only where the server could not say which keys our device holds: a key
    // it could not let go of must not be pressed a second time here (that
    // press would outlive the user's release).
    if (!ours && !held.empty()) {
      const KeycodeSet stillDown = keysDown(display);
      std::erase_if(held, [&](unsigned keycode) { return stillDown[keycode]; });
    }
    sent = clear();
    if (sent && keys) keys(state);
    pressAgain(held, unbound);
  }
  XSync(display, x11::no);
  connection_->discardEvents();
  return sent;
}

void XTestKeyboard::pressAgain(const std::vector<unsigned>& lifted, unsigned unbound) {
  for (unsigned keycode : lifted) fake(keycode, true);
  if (!lifted.empty()) tap(unbound);
}

unsigned XTestKeyboard::ignorableModifiers() {
  // Caps Lock is unlocked for typed text, and Num Lock changes only the keypad.
  unsigned mask = LockMask;
  if (unsigned numLock = XkbKeysymToModifiers(connection_->display(), XK_Num_Lock); numLock != 0) mask |= numLock;
  return mask;
}

bool XTestKeyboard::tapUnboundKey() {
  connection_->discardEvents();  // takes in layout changes made meanwhile
  unsigned keycode = freeKeycode();
  if (keycode == 0) return false;
  // Unlike a typed press, the user's modifiers stay down: that is the point.
  tap(keycode);
  XSync(connection_->display(), x11::no);
  return true;
}

void XTestKeyboard::releaseSpareKeysLater() {
  if (bound_.empty()) return;
  std::weak_ptr<XTestKeyboard> weak = weak_from_this();
  releaseTimer_ = main_->asyncAfter(spareKeysReleaseDelay, [weak] {
    if (auto self = weak.lock()) self->releaseSpareKeys();
  });
}

void XTestKeyboard::releaseSpareKeys() {
  if (bound_.empty()) return;
  Display* display = connection_->display();
  for (auto& binding : bound_) {
    if (binding.original.empty()) binding.original.push_back(NoSymbol);
    XChangeKeyboardMapping(display, static_cast<int>(binding.keycode), static_cast<int>(binding.original.size()),
                           binding.original.data(), 1);
  }
  bound_.clear();
  XSync(display, x11::no);
  connection_->discardEvents();
}

}  // namespace vk::linux_backend
