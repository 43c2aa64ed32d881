#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestSupport.h"
#include "ReleaseWhileLifted.h"
#include "platform/Unicode.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/linux/XTestKeyboard.h"
#include "platform/linux/XiKeyEvents.h"

// The X keyboard backends on a real X server: the raw-event monitor and the
// XTest keyboard, with the test playing the user on a connection of its own.

namespace vk::linux_backend {
namespace {

// The test's own X client: presses keys as the user would, and owns a window
// that records what reaches it.
class UserSide {
 public:
  UserSide() : x(X11Connection::open(*testsupport::testDisplay())) {}
  ~UserSide() {
    if (window) XDestroyWindow(x->display(), window);
    XSync(x->display(), x11::no);
  }

  unsigned keycode(KeySym keysym) { return XKeysymToKeycode(x->display(), keysym); }
  void press(KeySym keysym) { fake(keysym, true); }
  void release(KeySym keysym) { fake(keysym, false); }
  void fake(KeySym keysym, bool down) { fakeKeycode(keycode(keysym), down); }
  // A key by its place on the keyboard, whatever the layout makes of it.
  void fakeKeycode(unsigned code, bool down) {
    XTestFakeKeyEvent(x->display(), code, down ? x11::yes : x11::no, CurrentTime);
    XSync(x->display(), x11::no);
  }
  bool isDown(KeySym keysym) { return keysDown(x->display())[keycode(keysym)]; }

  void openFocusedWindow() {
    Display* d = x->display();
    window = XCreateSimpleWindow(d, x->root(), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, window);
    XEvent event;
    do XNextEvent(d, &event);
    while (event.type != MapNotify);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, x11::no);
  }

  struct Typed {
    std::string text;
    std::vector<unsigned> states;
    // Those of presses of a key without any keysym, which type nothing.
    std::vector<unsigned> unboundStates;
  };
  // Everything typed into the window so far, as text, with the modifier state
  // of each key press.
  Typed typed() {
    Display* d = x->display();
    XSync(d, x11::no);
    Typed result;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != x11::keyPressEvent) continue;
      KeySym keysym = 0;
      char bytes[16];
      XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
      if (IsModifierKey(keysym)) continue;
      if (keysym == NoSymbol) {
        result.unboundStates.push_back(event.xkey.state);
        continue;
      }
      result.states.push_back(event.xkey.state);
      if (keysym == XK_Return) {
        result.text += "\n";
      } else if ((keysym & 0xFF000000) == 0x01000000) {
        result.text += unicode::fromCodePoint(static_cast<char32_t>(keysym & 0x00FFFFFF));
      } else if (keysym != NoSymbol && keysym < 0x100) {
        result.text += unicode::fromCodePoint(static_cast<char32_t>(keysym));
      } else if (keysym == XK_EuroSign) {
        result.text += "\u20ac";
      }
    }
    return result;
  }

  // The keycode of every key press that reached the window so far,
  // modifiers included.
  std::vector<unsigned> presses() {
    Display* d = x->display();
    XSync(d, x11::no);
    std::vector<unsigned> keycodes;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == x11::keyPressEvent) keycodes.push_back(event.xkey.keycode);
    }
    return keycodes;
  }

  std::shared_ptr<X11Connection> x;
  Window window = 0;
};

class XKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    testsupport::guiApplication();
    main = std::make_shared<QtMainQueue>();
    user = std::make_unique<UserSide>();
    ledger = std::make_shared<SyntheticKeyLedger>();
    keyboard = XTestKeyboard::create(X11Connection::open(*testsupport::testDisplay()), main, ledger);
    ASSERT_TRUE(keyboard);
  }

  void startMonitor() {
    events = XiKeyEvents::create(*testsupport::testDisplay(), main, ledger);
    ASSERT_TRUE(events);
    flagsMonitor = events->addGlobalMonitor(KeyEventType::flagsChanged,
                                            [this](const KeyEvent& e) { flagEvents.push_back(e); });
    keyDownMonitor =
        events->addGlobalMonitor(KeyEventType::keyDown, [this](const KeyEvent& e) { keyDowns.push_back(e); });
  }

  // Raw events come over another connection: a marker key the test presses
  // itself shows that everything sent before it has been seen.
  void settle() {
    size_t before = keyDowns.size();
    user->press(XK_F12);
    user->release(XK_F12);
    ASSERT_TRUE(main->runUntil(5.0, [&] { return keyDowns.size() > before; }));
    keyDowns.pop_back();
  }

  std::shared_ptr<QtMainQueue> main;
  std::unique_ptr<UserSide> user;
  std::shared_ptr<SyntheticKeyLedger> ledger;
  std::shared_ptr<XTestKeyboard> keyboard;
  std::shared_ptr<XiKeyEvents> events;
  Subscription flagsMonitor, keyDownMonitor;
  std::vector<KeyEvent> flagEvents, keyDowns;
};

TEST_F(XKeyboardTest, RightAltIsReportedAsTheRightOptionKey) {
  startMonitor();
  user->press(XK_Alt_R);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 1; }));
  EXPECT_EQ(flagEvents[0].keyCode, 61);
  EXPECT_TRUE(flagEvents[0].modifierFlags & modifierFlag::rightOptionDevice);
  EXPECT_TRUE(events->currentModifierFlags() & modifierFlag::rightOptionDevice);

  user->press(XK_x);
  user->release(XK_x);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return keyDowns.size() == 1; }));
  EXPECT_TRUE(keyDowns[0].modifierFlags & modifierFlag::rightOptionDevice) << "a combination with the held key";

  user->release(XK_Alt_R);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 2; }));
  EXPECT_EQ(flagEvents[1].keyCode, 61);
  EXPECT_FALSE(flagEvents[1].modifierFlags & modifierFlag::rightOptionDevice);
  EXPECT_FALSE(events->currentModifierFlags() & modifierFlag::rightOptionDevice);
  settle();
  EXPECT_EQ(flagEvents.size(), 2u) << "no event for a key release that is not a modifier";
}

// The right Alt key where the keyboard has it (evdev): AltGr (ISO_Level3_Shift)
// on most European layouts.
constexpr unsigned rightAltKeycode = 108;

TEST_F(XKeyboardTest, TheRightAltKeyIsTheRightOptionKeyOnEveryLayout) {
  // Pressed and released by its place on the keyboard: the monitor reports it
  // as the right Option key, whatever symbol the layout gives it.
  auto pressAndRelease = [this] {
    flagEvents.clear();
    keyDowns.clear();
    user->fakeKeycode(rightAltKeycode, true);
    const bool pressSeen = main->runUntil(5.0, [&] { return flagEvents.size() == 1; });
    EXPECT_TRUE(pressSeen) << "no event for the press";
    const bool downNow = events->currentModifierFlags() & modifierFlag::rightOptionDevice;
    user->fakeKeycode(rightAltKeycode, false);
    if (!pressSeen) return;
    EXPECT_EQ(flagEvents[0].keyCode, 61);
    EXPECT_TRUE(flagEvents[0].modifierFlags & modifierFlag::rightOptionDevice);
    EXPECT_TRUE(downNow);
    ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 2; })) << "no event for the release";
    EXPECT_EQ(flagEvents[1].keyCode, 61);
    EXPECT_FALSE(flagEvents[1].modifierFlags & modifierFlag::rightOptionDevice);
    EXPECT_FALSE(events->currentModifierFlags() & modifierFlag::rightOptionDevice);
    EXPECT_TRUE(keyDowns.empty());
  };
  for (const char* layout : {"us", "de", "fr"}) {
    SCOPED_TRACE(std::string("set before the monitor starts: ") + layout);
    testsupport::KeyboardLayout keyboardLayout(layout);
    ASSERT_TRUE(keyboardLayout.ok()) << "setxkbmap failed";
    startMonitor();
    pressAndRelease();
  }
  // The user switches layouts while the monitor watches.
  startMonitor();
  testsupport::KeyboardLayout keyboardLayout("us");
  for (const char* layout : {"de", "fr", "us", "de"}) {
    SCOPED_TRACE(std::string("switched to while it watches: ") + layout);
    ASSERT_TRUE(keyboardLayout.change(layout)) << "setxkbmap failed";
    pressAndRelease();
  }
}

// AltGr held for a character is a combination for the monitor, and the
// application still gets the character.
TEST_F(XKeyboardTest, AltGrStillTypesItsCharactersAsCombinations) {
  testsupport::KeyboardLayout german("de");
  ASSERT_TRUE(german.ok()) << "setxkbmap failed";
  user->openFocusedWindow();
  startMonitor();
  user->fakeKeycode(rightAltKeycode, true);
  for (KeySym key : {XK_q, XK_e}) {
    user->press(key);
    user->release(key);
  }
  const auto typed = user->typed();
  user->fakeKeycode(rightAltKeycode, false);
  EXPECT_EQ(typed.text, "@\u20ac");
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 2 && keyDowns.size() == 2; }));
  EXPECT_TRUE(flagEvents[0].modifierFlags & modifierFlag::rightOptionDevice) << "AltGr is the right Option key";
  for (const auto& keyDown : keyDowns) EXPECT_TRUE(keyDown.modifierFlags & modifierFlag::rightOptionDevice);
}

TEST_F(XKeyboardTest, LeftAltIsNotTheTriggerKey) {
  startMonitor();
  user->press(XK_Alt_L);
  user->release(XK_Alt_L);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 2; }));
  EXPECT_EQ(flagEvents[0].keyCode, 58);
  EXPECT_FALSE(flagEvents[0].modifierFlags & modifierFlag::rightOptionDevice);
}

TEST_F(XKeyboardTest, OurOwnKeysNeitherReachTheMonitorNorLetGoOfTheUsersKey) {
  startMonitor();
  user->press(XK_Alt_R);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 1; }));

  const uint64_t counted = events->userInputCount();
  keyboard->makeKeyPress(keyCode::v)->post(keyFlag::command);
  keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"é!");
  settle();
  EXPECT_EQ(flagEvents.size(), 1u) << "the trigger key was neither released nor pressed for the monitor";
  EXPECT_TRUE(keyDowns.empty());
  EXPECT_EQ(events->userInputCount(), counted + 2) << "only the marker key's press and release are the user's";
  EXPECT_TRUE(user->isDown(XK_Alt_R)) << "the user's key is held again after the press";
  user->release(XK_Alt_R);
}

// A click may move a caret as a key does: the user's clicks reach the
// monitor, their buttons numbered, and the wheel's turns, which move no
// caret, do not.
TEST_F(XKeyboardTest, TheUsersClicksReachTheMonitorAndTheWheelDoesNot) {
  startMonitor();
  std::vector<KeyEvent> clicks;
  Subscription clickMonitor =
      events->addGlobalMonitor(KeyEventType::pointerButtonDown, [&](const KeyEvent& e) { clicks.push_back(e); });
  const uint64_t counted = events->userInputCount();
  for (unsigned button : {1u, 4u, 5u, 3u}) {
    XTestFakeButtonEvent(user->x->display(), button, x11::yes, CurrentTime);
    XTestFakeButtonEvent(user->x->display(), button, x11::no, CurrentTime);
  }
  XSync(user->x->display(), x11::no);
  settle();
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].keyCode, 1);
  EXPECT_EQ(clicks[1].keyCode, 3);
  EXPECT_TRUE(keyDowns.empty()) << "a click is no key";
  EXPECT_EQ(events->userInputCount(), counted + 2 + 2) << "the two clicks and the marker key's press and release";
}

// A click can move a caret only in the window it lands in: the monitor tells
// that window as the application's top-level one, wherever in it the click
// was; no window on the desktop or on a frame around a window manager's
// client; and none it can name where it cannot tell whose window it is: a
// pop-up, or a window whose focus sits on a window inside it (the desktop
// calls that one the active window). The wheel is still no click.
TEST_F(XKeyboardTest, AClickTellsTheWindowItLandedIn) {
  startMonitor();
  std::vector<KeyEvent> clicks;
  Subscription clickMonitor =
      events->addGlobalMonitor(KeyEventType::pointerButtonDown, [&](const KeyEvent& e) { clicks.push_back(e); });
  Display* d = user->x->display();
  const Window root = user->x->root();
  auto window = [&](Window parent, int x, int y, unsigned width, unsigned height, bool popup = false) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = popup;
    Window made = XCreateWindow(d, parent, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &attributes);
    XMapWindow(d, made);
    return made;
  };
  // There is no window manager on the test display: the frame and its client
  // are made the way one makes them.
  const Window application = window(root, 0, 0, 200, 100), inner = window(application, 20, 20, 50, 50);
  const Window frame = window(root, 300, 0, 200, 150), client = window(frame, 0, 30, 200, 120);
  const long normalState[2] = {1, 0};
  const Atom wmState = user->x->atom("WM_STATE");
  XChangeProperty(d, client, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(normalState), 2);
  const Window popup = window(root, 0, 200, 100, 50, true);
  XSync(d, x11::no);
  struct Case {
    const char* name;
    int x, y;
    Window focus;
    std::optional<uint64_t> window;
  };
  const Case cases[] = {
      {"an application's window", 10, 10, application, application},
      {"a window inside it", 30, 30, application, application},
      {"the desktop", 700, 500, application, KeyEvent::noWindow},
      {"a frame's title bar", 400, 10, application, KeyEvent::noWindow},
      {"the client in the frame", 400, 100, application, client},
      {"a pop-up", 10, 210, application, std::nullopt},
      {"a window whose focus is inside it", 10, 10, inner, std::nullopt},
      {"another window than the one whose focus is inside it", 400, 100, inner, client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XSetInputFocus(d, c.focus, RevertToParent, CurrentTime);
    XWarpPointer(d, x11::noResource, root, 0, 0, 0, 0, c.x, c.y);
    clicks.clear();
    for (unsigned button : {4u, 1u}) {
      XTestFakeButtonEvent(d, button, x11::yes, CurrentTime);
      XTestFakeButtonEvent(d, button, x11::no, CurrentTime);
    }
    XSync(d, x11::no);
    settle();
    ASSERT_EQ(clicks.size(), 1u) << "the wheel is no click";
    EXPECT_EQ(clicks[0].window, c.window);
  }
  for (Window made : {popup, frame, application}) XDestroyWindow(d, made);
  XSync(d, x11::no);
}

// The user holds the trigger through XTest, as xdotool and VNC servers hold
// keys, and lets go while our keys go out; at worst while their key is lifted
// for ours. The release is theirs: the key ends up, and the monitor sees it
// go up with nothing of the keyboard still holding it.
TEST_F(XKeyboardTest, AReleaseAmongOurKeysIsTheUsersToKeep) {
  user->openFocusedWindow();
  startMonitor();
  user->fakeKeycode(rightAltKeycode, true);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 1; }));
  int lifts = 0;
  bool releasedWhileLifted = false;
  {
    testsupport::ReleaseWhileLifted letGo(*testsupport::testDisplay(), rightAltKeycode);
    ASSERT_TRUE(letGo.watching());
    for (int i = 0; i < 200 && !letGo.releasedWhileLifted(); ++i)
      ASSERT_TRUE(keyboard->makeKeyPress(keyCode::deleteKey)->post(keyFlag::none));
    lifts = letGo.liftsSeen();
    releasedWhileLifted = letGo.releasedWhileLifted();
  }
  EXPECT_GT(lifts, 0) << "our keys never lifted the user's key";
  // Where it never found the key lifted, the user lets go now.
  if (!releasedWhileLifted) user->fakeKeycode(rightAltKeycode, false);
  settle();
  EXPECT_FALSE(keysDown(user->x->display())[rightAltKeycode]) << "the key is held for good";
  ASSERT_GE(flagEvents.size(), 2u) << "no event for the release";
  EXPECT_FALSE(flagEvents.back().modifierFlags & modifierFlag::rightOptionDevice);
  EXPECT_FALSE(events->currentModifierFlags() & modifierFlag::rightOptionDevice);
  // A key left down would hold the later tests' keys.
  user->fakeKeycode(rightAltKeycode, false);
}

TEST_F(XKeyboardTest, TheUnboundKeyReachesTheWindowUnderTheUsersAltAndNotTheMonitor) {
  user->openFocusedWindow();
  startMonitor();
  user->press(XK_Alt_R);
  ASSERT_TRUE(main->runUntil(5.0, [&] { return flagEvents.size() == 1; }));

  ASSERT_TRUE(keyboard->tapUnboundKey());
  auto typed = user->typed();
  EXPECT_EQ(typed.text, "") << "it types nothing";
  EXPECT_TRUE(typed.states.empty());
  ASSERT_EQ(typed.unboundStates.size(), 1u) << "one key press went by";
  EXPECT_TRUE(typed.unboundStates[0] & Mod1Mask) << "with Alt still held: a combination for the window";
  settle();
  EXPECT_EQ(flagEvents.size(), 1u) << "the trigger key was neither released nor pressed for the monitor";
  EXPECT_TRUE(keyDowns.empty());
  EXPECT_TRUE(user->isDown(XK_Alt_R));
  user->release(XK_Alt_R);
}

// A press looks last right before its key goes out, with the user's held
// key lifted for it already: kept back then, nothing reaches the window, and
// the user's key is held again as before.
TEST_F(XKeyboardTest, APressKeptBackByItsLastLookPostsNothing) {
  user->openFocusedWindow();
  for (const bool go : {false, true}) {
    SCOPED_TRACE(go);
    user->press(XK_Alt_R);
    bool looked = false;
    auto press = keyboard->makeKeyPress(keyCode::deleteKey);
    ASSERT_TRUE(press);
    press->setLastLook([&] {
      looked = true;
      return go;
    });
    EXPECT_EQ(press->post(keyFlag::none), go);
    EXPECT_TRUE(looked);
    const auto presses = user->presses();
    EXPECT_EQ(std::count(presses.begin(), presses.end(), user->keycode(XK_BackSpace)), go ? 1 : 0);
    EXPECT_TRUE(user->isDown(XK_Alt_R));
    user->release(XK_Alt_R);
  }
}

TEST_F(XKeyboardTest, TypedTextReachesTheFocusedWindowWhateverTheUserHolds) {
  user->openFocusedWindow();
  struct Case {
    const char* name;
    std::u16string text;
    std::string expected;
    KeySym heldByUser;
    bool capsLocked;
  };
  const Case cases[] = {
      {"latin", u"Hello, World", "Hello, World", 0, false},
      {"accents and symbols", u"h\u00e9llo w\u00f6rld \u2713 \u20ac", "h\u00e9llo w\u00f6rld \u2713 \u20ac", 0, false},
      {"beyond the BMP", u"\U0001D11E\U0001F600", "\U0001D11E\U0001F600", 0, false},
      {"line breaks", u"a\r\nb\nc", "a\nb\nc", 0, false},
      {"shift held", u"ab", "ab", XK_Shift_L, false},
      {"trigger key held", u"ok", "ok", XK_Alt_R, false},
      {"caps lock on", u"aB", "aB", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heldByUser) user->press(c.heldByUser);
    if (c.capsLocked) {
      XkbLockModifiers(user->x->display(), XkbUseCoreKbd, LockMask, LockMask);
      XSync(user->x->display(), x11::no);
    }
    keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, c.text);
    auto typed = user->typed();
    EXPECT_EQ(typed.text, c.expected);
    for (unsigned state : typed.states) EXPECT_EQ(state & (ShiftMask | ControlMask | Mod1Mask), 0u);
    if (c.capsLocked) {
      XkbStateRec state{};
      XkbGetState(user->x->display(), XkbUseCoreKbd, &state);
      EXPECT_TRUE(state.locked_mods & LockMask) << "caps lock is locked again after typing";
      XkbLockModifiers(user->x->display(), XkbUseCoreKbd, LockMask, 0);
      XSync(user->x->display(), x11::no);
    }
    if (c.heldByUser) {
      EXPECT_TRUE(user->isDown(c.heldByUser));
      user->release(c.heldByUser);
    }
  }
}

// Where right Alt is AltGr it is in no modifier row, yet it shifts every key
// to its third level: held for a dictation, it is lifted for our keys too.
TEST_F(XKeyboardTest, OurKeysMeanWhatTheySayUnderAHeldAltGr) {
  user->openFocusedWindow();
  for (const char* layout : {"de", "fr"}) {
    SCOPED_TRACE(layout);
    testsupport::KeyboardLayout keyboardLayout(layout);
    ASSERT_TRUE(keyboardLayout.ok()) << "setxkbmap failed";
    user->typed();  // the layout change
    user->fakeKeycode(rightAltKeycode, true);
    keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"ok qe");
    auto typed = user->typed();
    EXPECT_EQ(typed.text, "ok qe");
    for (unsigned state : typed.states) EXPECT_EQ(state & (ShiftMask | ControlMask | Mod1Mask | Mod5Mask), 0u);
    keyboard->makeKeyPress(keyCode::v)->post(keyFlag::command);
    typed = user->typed();
    EXPECT_EQ(typed.text, "v");
    for (unsigned state : typed.states)
      EXPECT_EQ(state & (ShiftMask | ControlMask | Mod1Mask | Mod5Mask), static_cast<unsigned>(ControlMask));
    EXPECT_TRUE(keysDown(user->x->display())[rightAltKeycode]) << "the user's key is held again after the press";
    user->fakeKeycode(rightAltKeycode, false);
  }
}

TEST_F(XKeyboardTest, KeyStrokesCarryExactlyTheRequestedModifiers) {
  user->openFocusedWindow();
  struct Case {
    uint16_t key;
    uint64_t flags;
    KeySym heldByUser;
    std::string expected;
    unsigned state;
  };
  const Case cases[] = {
      {keyCode::v, keyFlag::command, XK_Alt_R, "v", ControlMask},
      {keyCode::a, keyFlag::command, 0, "a", ControlMask},
      {keyCode::leftArrow, keyFlag::shift, 0, "", ShiftMask},
      {keyCode::returnKey, keyFlag::none, XK_Shift_L, "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.heldByUser) user->press(c.heldByUser);
    keyboard->makeKeyPress(c.key)->post(c.flags);
    auto typed = user->typed();
    EXPECT_EQ(typed.text, c.expected);
    ASSERT_EQ(typed.states.size(), 1u);
    EXPECT_EQ(typed.states[0] & (ShiftMask | ControlMask | Mod1Mask), c.state);
    if (c.heldByUser) user->release(c.heldByUser);
  }
  EXPECT_EQ(keyboard->makeKeyPress(200), nullptr) << "a key the system never names";
}

// Firefox and Qt applications open their menu bar when Alt goes up with no
// key pressed since it went down. The user's Alt, lifted for our keys and
// held again, must not look that way: each time it is down again a key goes
// by before anything else.
TEST_F(XKeyboardTest, AModifierHeldAgainAfterOurKeysIsNeverAlone) {
  user->openFocusedWindow();
  user->press(XK_Alt_R);
  ASSERT_TRUE(keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"ok"));
  ASSERT_TRUE(keyboard->makeKeyPress(keyCode::leftArrow)->post(keyFlag::shift));
  ASSERT_TRUE(keyboard->makeKeyPress(keyCode::leftArrow)->post(keyFlag::shift));
  const unsigned alt = user->keycode(XK_Alt_R);
  auto presses = user->presses();
  ASSERT_FALSE(presses.empty());
  EXPECT_TRUE(user->isDown(XK_Alt_R));
  for (size_t i = 0; i < presses.size(); ++i) {
    if (presses[i] != alt) continue;
    ASSERT_LT(i + 1, presses.size()) << "Alt is down again with nothing after it";
    EXPECT_NE(presses[i + 1], alt) << "press " << i;
  }
  user->release(XK_Alt_R);
}

// A modifier our XTest device cannot lift (held on a physical keyboard, or
// locked) would turn our keys into shortcuts: none is sent, the keyboard says
// so before any is tried, and what the user holds is as it was.
TEST_F(XKeyboardTest, NoKeyGoesOutWhileAModifierStaysInForce) {
  user->openFocusedWindow();
  Display* d = user->x->display();
  struct Case {
    const char* name;
    unsigned locked;
    KeySym heldByUser;
  };
  const Case cases[] = {{"Alt locked", Mod1Mask, 0}, {"Super locked and the trigger key held", Mod4Mask, XK_Alt_R}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heldByUser) user->press(c.heldByUser);
    XkbLockModifiers(d, XkbUseCoreKbd, c.locked, c.locked);
    XSync(d, x11::no);
    EXPECT_TRUE(keyboard->refusesPresses());
    EXPECT_FALSE(keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"ok"));
    EXPECT_FALSE(keyboard->makeKeyPress(keyCode::leftArrow)->post(keyFlag::shift));
    auto typed = user->typed();
    EXPECT_EQ(typed.text, "");
    EXPECT_TRUE(typed.states.empty()) << "no Shift+Left either";
    if (c.heldByUser) {
      EXPECT_TRUE(user->isDown(c.heldByUser));
    }
    XkbLockModifiers(d, XkbUseCoreKbd, c.locked, 0);
    XSync(d, x11::no);
    EXPECT_FALSE(keyboard->refusesPresses()) << "a key held through XTest is ours to lift";
    EXPECT_TRUE(keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"ok"));
    EXPECT_EQ(user->typed().text, "ok") << "typed once nothing is in force";
    if (c.heldByUser) user->release(c.heldByUser);
  }
}

// The keys of a dictation wait while a lock is in force, looking every 50 ms:
// a look lifts nothing of what the user holds, since no lift ends a lock.
TEST_F(XKeyboardTest, LookingWhileALockHoldsLiftsNothing) {
  user->openFocusedWindow();
  Display* d = user->x->display();
  user->fakeKeycode(rightAltKeycode, true);
  XkbLockModifiers(d, XkbUseCoreKbd, Mod4Mask, Mod4Mask);
  XSync(d, x11::no);
  {
    testsupport::ReleaseWhileLifted watcher(*testsupport::testDisplay(), rightAltKeycode);
    ASSERT_TRUE(watcher.watching());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(keyboard->refusesPresses());
    XkbLockModifiers(d, XkbUseCoreKbd, Mod4Mask, 0);
    XSync(d, x11::no);
    // One key of ours lifts the user's key once; the watcher has seen every
    // lift before it by the time it sees that one.
    ASSERT_TRUE(keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"ok"));
    ASSERT_TRUE(main->runUntil(5.0, [&] { return watcher.liftsSeen() >= 1; }));
    EXPECT_EQ(watcher.liftsSeen(), 1) << "the user's key was lifted while the lock held";
    EXPECT_FALSE(watcher.releasedWhileLifted());
  }
  user->fakeKeycode(rightAltKeycode, false);
}

// While our keys have the user's held key lifted, the server answers nobody
// else. A program stopped there (Ctrl+Z sends SIGTSTP) would freeze the whole
// desktop until it ran again: the stop waits until the server is let go.
TEST_F(XKeyboardTest, StoppedWhileItTypesItLeavesTheServerToTheOthers) {
  const std::string display = *testsupport::testDisplay();
  auto other = X11Connection::open(display);
  ASSERT_TRUE(other);
  user->fakeKeycode(rightAltKeycode, true);
  const pid_t typist = fork();
  if (typist == 0) {
    // A group of its own, whose parent is in another group of the session:
    // never an orphaned group, whose job-control stops the kernel drops (as
    // under CI runners that start the tests in a new session).
    setpgid(0, 0);
    // Keys one after another with the user's key held, until killed.
    auto keyboard = XTestKeyboard::create(X11Connection::open(display), main, std::make_shared<SyntheticKeyLedger>());
    while (keyboard) keyboard->makeKeyPress(keyCode::leftArrow)->post(keyFlag::none);
    _exit(1);
  }
  ASSERT_GT(typist, 0);
  setpgid(typist, typist);
  // A round trip of another client, waited for a while; the typist goes on
  // either way, so that it ends.
  auto othersAreAnswered = [&] {
    auto roundTrip = std::async(std::launch::async, [&] { XSync(other->display(), x11::no); });
    const bool answered = roundTrip.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    kill(typist, SIGCONT);
    // A typist that never lets go is killed: its server grab goes with it.
    if (roundTrip.wait_for(std::chrono::seconds(20)) != std::future_status::ready) kill(typist, SIGKILL);
    roundTrip.wait();
    return answered;
  };
  // Whether the typist stopped, looked at for a while rather than waited for
  // without end: a lost stop fails the test instead of hanging it.
  auto stopped = [&] {
    for (int look = 0; look < 2000; ++look) {
      int status = 0;
      const pid_t seen = waitpid(typist, &status, WUNTRACED | WNOHANG);
      if (seen == typist) return WIFSTOPPED(status);
      if (seen != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::mt19937 random(7);
  int stops = 0, frozen = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2, 30)(random)));
    kill(typist, SIGTSTP);
    if (!stopped()) break;
    ++stops;
    if (!othersAreAnswered()) ++frozen;
  }
  kill(typist, SIGKILL);
  waitpid(typist, nullptr, 0);
  EXPECT_EQ(stops, 20) << "the typist did not stop";
  EXPECT_EQ(frozen, 0) << "the server stayed held while the typist was stopped";
  // Killed at any point, the typist may have left a key down.
  const KeycodeSet down = keysDown(user->x->display());
  for (unsigned keycode = 0; keycode < down.size(); ++keycode)
    if (down[keycode]) user->fakeKeycode(keycode, false);
  user->fakeKeycode(rightAltKeycode, false);
}

TEST_F(XKeyboardTest, SpareKeysAreGivenBackAfterTypingPauses) {
  user->openFocusedWindow();
  // A key the layout gained after the keyboard was made is not spare any more.
  Display* d = user->x->display();
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(d, &minKeycode, &maxKeycode);
  unsigned gained = 0;
  for (int k = minKeycode; k <= maxKeycode && !gained; ++k) {
    if (XkbKeycodeToKeysym(d, static_cast<KeyCode>(k), 0, 0) == NoSymbol) gained = static_cast<unsigned>(k);
  }
  ASSERT_NE(gained, 0u);
  KeySym snowman = 0x01002603;
  XChangeKeyboardMapping(d, static_cast<int>(gained), 1, &snowman, 1);
  XSync(d, x11::no);

  keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, u"\u00e9");
  EXPECT_EQ(user->typed().text, "\u00e9");
  EXPECT_NE(XKeysymToKeycode(user->x->display(), XK_eacute), 0);
  main->runUntil(XTestKeyboard::spareKeysReleaseDelay + 0.5, [] { return false; });
  auto fresh = X11Connection::open(*testsupport::testDisplay());
  EXPECT_EQ(XKeysymToKeycode(fresh->display(), XK_eacute), 0);
  EXPECT_EQ(XKeysymToKeycode(fresh->display(), snowman), gained) << "the layout's own key is untouched";
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, static_cast<int>(gained), 1, &none, 1);
  XSync(d, x11::no);
}

}  // namespace
}  // namespace vk::linux_backend
