#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/KeyMonitor.h"
#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/ReleaseWhileLifted.h"
#include "platform/linux/LinuxDesktop.h"
#include "platform/linux/QtMainQueue.h"
#include "platform/linux/XTestKeyboard.h"
#include "platform/linux/XiKeyEvents.h"
#include "platform/sim/SimDesktop.h"

// The trigger key and the termination signals against real programs on the
// test's own X display.

namespace vk::testsupport {
namespace {

using linux_backend::QtMainQueue;

// The key monitor, the XInput 2 events and the XTest keyboard of the program,
// in this process: Right Alt held for a dictation, then our paste and the
// user's next letters.
class AltTriggerTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr const char* pasted = "pasted by the dictation";
  static constexpr const char16_t* typedAfter = u" and typed after";
  static constexpr const char* typedAfterUtf8 = " and typed after";

  // With the unbound key, the dictation and the letters after it must reach
  // the field; without it, they must not (or the target shows no fault).
  void dictateInto(PasteTarget& target, bool maskAlt) {
    const std::string display = *testDisplay();
    guiApplication();
    auto main = std::make_shared<QtMainQueue>();
    auto ledger = std::make_shared<linux_backend::SyntheticKeyLedger>();
    auto keyEvents = linux_backend::XiKeyEvents::create(display, main, ledger);
    auto keyboard = linux_backend::XTestKeyboard::create(X11Connection::open(display), main, ledger);
    ASSERT_TRUE(keyEvents && keyboard);
    bool held = false, released = false;
    KeyMonitorCallbacks callbacks;
    callbacks.onKeyDown = [&held] { held = true; };
    callbacks.onKeyUp = [&released] { released = true; };
    auto monitor = KeyMonitor::create(TriggerKey::rightOption, callbacks, keyEvents, main,
                                      std::make_shared<linux_backend::SystemClock>(),
                                      std::make_shared<MemoryDefaults>(), maskAlt ? keyboard : nullptr);
    monitor->start();

    auto x = X11Connection::open(display);
    ASSERT_TRUE(x);
    std::optional<Window> window;
    ASSERT_TRUE(spinUntil(60, [&] { return (window = windowOf(*x, target.pid())) && target.text() == ""; }))
        << "the target did not come up: " << target.diagnostics();
    ASSERT_TRUE(focusWindow(*x, *window));
    spinUntil(0.5, [] { return false; });  // the focus arrives

    ClipboardOwner clipboard(display, {{"UTF8_STRING", pasted}, {"text/plain;charset=utf-8", pasted}});
    ASSERT_TRUE(clipboard.owned());
    {
      HeldKey rightAlt(*x, XK_Alt_R);
      ASSERT_TRUE(rightAlt.down());
      ASSERT_TRUE(spinUntil(5, [&] { return held; })) << "the hold was not recognised";
      spinUntil(0.3, [] { return false; });  // someone speaks
    }
    ASSERT_TRUE(spinUntil(5, [&] { return released; }));
    // The program's tail and finalisation come between the release and the
    // paste; Firefox opens its menu bar meanwhile.
    spinUntil(0.4, [] { return false; });
    keyboard->makeKeyPress(keyCode::v)->post(keyFlag::command);
    spinUntil(0.5, [] { return false; });
    keyboard->makeKeyPress(keyCode::a)->post(keyFlag::none, typedAfter);
    const std::string expected = std::string(pasted) + typedAfterUtf8;
    std::optional<std::string> text;
    const bool arrived = spinUntil(maskAlt ? 10 : 3, [&] { return (text = target.text()) == expected; });
    if (maskAlt) {
      EXPECT_TRUE(arrived) << "the field holds: " << text.value_or("nothing");
    } else {
      // Without the unbound key the fault shows, or this target proves nothing.
      EXPECT_FALSE(arrived) << "a lone Alt left this target alone";
    }
  }
};

TEST_P(AltTriggerTest, AQtMenuBarIsLeftAloneByTheHeldTrigger) {
  VK_REQUIRE_TEST_DISPLAY();
  sim::TemporaryFolders folders;
  QtTarget target(folders.root());
  dictateInto(target, GetParam());
}

TEST_P(AltTriggerTest, FirefoxGetsThePasteAndNotItsMenuBar) {
  VK_REQUIRE_TEST_DISPLAY();
  if (!fs::exists(FirefoxTarget::program)) GTEST_SKIP() << "firefox-esr is not installed";
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  sim::TemporaryFolders folders;
  ScopedVariable busAddress("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ScopedVariable home("HOME", folders.root().string());
  ScopedVariable noAccessibilityBus("NO_AT_BRIDGE", "1");
  ScopedVariable noCrashReports("MOZ_CRASHREPORTER_DISABLE", "1");
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  FirefoxTarget target(*x, folders.root());
  dictateInto(target, GetParam());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheUnboundKey, AltTriggerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Masked" : "Lone"; });

// /proc's view of the signals a process blocks: the program has reached its
// entry once it blocks SIGTERM.
bool blocksTermination(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1));
  }
  return false;
}

// A user's old word list to migrate, large enough that start-up takes its time.
std::string largeLegacyVocabulary() {
  nlohmann::json terms = nlohmann::json::array();
  for (int i = 0; i < 200000; ++i) terms.push_back("term" + std::to_string(i));
  return terms.dump();
}

using DesktopProgramTest = ProgramOnTheDesktop;

TEST_F(DesktopProgramTest, TerminationDuringStartUpEndsItCleanly) {
  const std::string vocabulary = largeLegacyVocabulary();
  ASSERT_TRUE(writeFileAtomically(home->support / "vocabulary.json", vocabulary));

  // SIGHUP: the terminal it was started from closes.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP");
    fs::remove(home->logFile());
    ChildProcess app({VK_DICTATION_PROGRAM}, home->outputFile());
    ASSERT_TRUE(waitFor(10, [&] { return blocksTermination(app.pid()) || !app.running(); }));
    kill(app.pid(), signal);
    ASSERT_TRUE(waitFor(60, [&] { return !app.running(); })) << "still running" << home->diagnostics();
    const auto end = app.stop(0);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << home->diagnostics();
    EXPECT_FALSE(home->logged("XInput 2 key monitor started")) << "start-up ran on" << home->diagnostics();

    EXPECT_EQ(fileText(home->support / "vocabulary.json"), vocabulary);
    // The migrated list is either not written yet or written whole.
    if (fs::exists(home->support / "vocabulary_v2.json")) {
      EXPECT_FALSE(nlohmann::json::parse(fileText(home->support / "vocabulary_v2.json"), nullptr, false).is_discarded());
    }
  }
  // Left alone, the same start-up goes on to watch the keys.
  fs::remove(home->logFile());
  ASSERT_TRUE(launchProgram()) << home->diagnostics();
  EXPECT_TRUE(keyMonitorListens()) << home->diagnostics();
}

// Started with SIGHUP ignored (nohup) or SIGINT ignored (a script's
// background job), the program keeps it ignored, during start-up and after:
// SIGTERM still ends it cleanly.
TEST_F(DesktopProgramTest, ASignalIgnoredAtStartStaysIgnored) {
  ASSERT_TRUE(writeDictationSettings());
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  for (const auto& [signal, name] : {std::pair{SIGHUP, "HUP"}, std::pair{SIGINT, "INT"}}) {
    SCOPED_TRACE(name);
    fs::remove(home->logFile());
    ChildProcess app({"/bin/sh", "-c", std::string("trap '' ") + name + "; exec \"$0\"", VK_DICTATION_PROGRAM},
                     home->outputFile());
    ASSERT_TRUE(waitFor(10, [&] { return blocksTermination(app.pid()) || !app.running(); }));
    kill(app.pid(), signal);
    ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility=") || !app.running(); }))
        << home->diagnostics();
    ASSERT_TRUE(app.running()) << "it ended during start-up" << home->diagnostics();
    ASSERT_TRUE(keyMonitorListens()) << home->diagnostics();
    kill(app.pid(), signal);
    // A key it hears after the signal: by then a request would have ended it.
    { HeldKey rightAlt(*x, rightAltKey); }
    EXPECT_TRUE(waitFor(10, [&] { return home->logged("Right Alt UP (XInput 2)") || !app.running(); }));
    EXPECT_TRUE(app.running()) << "it ended once running" << home->diagnostics();
    const auto end = app.stop(10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << home->diagnostics();
  }
}

// A tap of right Alt as soon as the program's start-up says it is ready:
// whichever of its two lines comes first, the key is seen.
TEST_F(DesktopProgramTest, APressRightAfterTheStartLinesIsSeen) {
  ASSERT_TRUE(writeDictationSettings());
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  const std::string monitorLine = "XInput 2 key monitor started - hold or double-click Right Alt to dictate";
  const std::string launchLine = "App launched, accessibility=";
  app = std::make_unique<ChildProcess>(std::vector<std::string>{VK_DICTATION_PROGRAM}, home->outputFile());
  std::string log;
  ASSERT_TRUE(waitFor(
      30,
      [&] {
        log = fileText(home->logFile());
        return log.find(monitorLine) != std::string::npos || log.find(launchLine) != std::string::npos;
      },
      0.002))
      << home->diagnostics();
  {
    HeldKey rightAlt(*x, rightAltKey);
    ASSERT_TRUE(rightAlt.down());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(waitFor(10, [&] { return home->logged("Right Alt UP (XInput 2)"); })) << home->diagnostics();
  EXPECT_TRUE(home->logged("Right Alt DOWN (XInput 2)")) << "the press was missed" << home->diagnostics();
  // Said in this order: the launch line promises a key monitor that listens.
  ASSERT_TRUE(waitFor(30, [&] { return home->logged(launchLine.c_str()); })) << home->diagnostics();
  log = fileText(home->logFile());
  EXPECT_LT(log.find(monitorLine), log.find(launchLine)) << home->diagnostics();
}

// Where right Alt is AltGr, the program running must not cost the user a
// character: AltGr+Q and AltGr+E still type "@" and "\u20ac" into a Qt window,
// typed at speed, and neither is a dictation (no hold, no double tap). The
// layout becomes German while the program runs, and the key is still the
// trigger afterwards.
TEST_F(DesktopProgramTest, AltGrStillTypesItsCharactersWhileTheProgramRuns) {
  ASSERT_TRUE(writeDictationSettings());
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  KeyboardLayout layout("us");
  ASSERT_TRUE(layout.ok()) << "setxkbmap failed";
  const fs::path field = home->root / "field.txt";
  ASSERT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
  ASSERT_TRUE(launchProgram()) << home->diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << home->diagnostics();
  ASSERT_TRUE(layout.change("de")) << "setxkbmap failed";

  auto key = [&](unsigned keycode, bool down) {
    XTestFakeKeyEvent(x->display(), keycode, down ? x11::yes : x11::no, CurrentTime);
    XSync(x->display(), x11::no);
  };
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // q and e are where a US keyboard has them.
  for (unsigned letter : {24u, 26u}) {
    key(rightAltKey.value, true);
    pause(30);
    key(letter, true);
    pause(30);
    key(letter, false);
    pause(30);
    key(rightAltKey.value, false);
    pause(100);
  }
  EXPECT_TRUE(waitFor(10, [&] { return fileText(field) == "@\u20ac"; })) << "the field holds: " << fileText(field);
  // The key alone, a moment later: a tap of the trigger.
  pause(500);
  key(rightAltKey.value, true);
  pause(100);
  key(rightAltKey.value, false);
  EXPECT_TRUE(waitFor(10, [&] { return occurrences(fileText(home->logFile()), "Right Alt UP (XInput 2)") == 3; }))
      << home->diagnostics();
  const std::string log = fileText(home->logFile());
  EXPECT_EQ(occurrences(log, "Right Alt DOWN (XInput 2)"), 3u) << home->diagnostics();
  EXPECT_EQ(occurrences(log, "Other key pressed while Right Alt held \u2013 treating as combo"), 2u)
      << home->diagnostics();
  EXPECT_EQ(log.find("HOLD ACTIVATED"), std::string::npos) << home->diagnostics();
  EXPECT_EQ(log.find("DOUBLE CLICK"), std::string::npos) << home->diagnostics();
  EXPECT_EQ(fileText(field), "@\u20ac") << "nothing was inserted";
}

// Live Output without IBus types its drafts with the trigger key lifted
// around each key. The user holds the key through XTest, as xdotool, VNC
// servers and on-screen keyboards hold keys, and lets go while a draft is
// typed, at worst in the instant the key is lifted: the dictation stops there,
// no key stays down, the user's text stays, the final text follows it once,
// and what the user types next reaches the field.
class DesktopLiftedTriggerTest : public ProgramOnTheDesktop {
 protected:
  void TearDown() override {
    // A key the program left down would hold every later test's keys.
    if (x) {
      XTestFakeKeyEvent(x->display(), rightAltKey.value, x11::no, CurrentTime);
      XSync(x->display(), x11::no);
    }
  }

  // No IBus: the drafts are typed.
  ScopedVariable noIBus{"IBUS_ADDRESS", std::nullopt};
  ScopedVariable noGtkModule{"GTK_IM_MODULE", std::nullopt};
  ScopedVariable noQtModule{"QT_IM_MODULE", std::nullopt};
  std::shared_ptr<X11Connection> x = testDisplay() ? X11Connection::open(*testDisplay()) : nullptr;

  void letGoWhileADraftIsTyped(pid_t pid, const std::function<std::string()>& fieldText,
                               const std::function<std::string()>& more, const std::string& before) {
    ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
    ASSERT_TRUE(x);
    std::optional<Window> window;
    ASSERT_TRUE(waitFor(60, [&] { return (window = windowOf(*x, pid)).has_value() && fieldText() == before; }))
        << "the window did not show" << more();
    ASSERT_TRUE(focusWindow(*x, *window));
    auto speech = spokenSentence("we can review the budget together next week");
    ASSERT_TRUE(speech) << "flite could not speak";
    auto diagnostics = [&] { return home->diagnostics() + more(); };
    ASSERT_TRUE(launchProgram() && keyMonitorListens()) << diagnostics();

    auto key = [&](bool down) {
      XTestFakeKeyEvent(x->display(), rightAltKey.value, down ? x11::yes : x11::no, CurrentTime);
      XSync(x->display(), x11::no);
    };
    key(true);
    ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << diagnostics();
    bool releasedWhileLifted = false;
    {
      ReleaseWhileLifted user(*testDisplay(), rightAltKey.value);
      ASSERT_TRUE(user.watching());
      EXPECT_TRUE(speak(speech)) << "the speech did not play";
      // The decoder may be behind the speech: the first drafts come later.
      home->waitWhileWorking([&] { return user.releasedWhileLifted() || user.liftsSeen() >= 40; }, 10, 30);
      releasedWhileLifted = user.releasedWhileLifted();
      EXPECT_GT(user.liftsSeen(), 0) << "no draft was typed with the key held" << diagnostics();
    }
    // Where the key never stood lifted when the user looked, they let go now.
    if (!releasedWhileLifted) key(false);
    ASSERT_TRUE(waitFor(5, [&] { return home->logged("onKeyUp callback, self=true"); }))
        << "the dictation goes on after the release" << diagnostics();

    const auto recorded = recordedTextIn(fieldText, more);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(fieldText(), before + *recorded) << diagnostics();

    char keys[32] = {};
    XQueryKeymap(x->display(), keys);
    for (unsigned keycode = 0; keycode < 256; ++keycode)
      EXPECT_FALSE(keys[keycode / 8] & (1 << (keycode % 8))) << "key " << keycode << " is left down";
    typeAsTheUser(*x, " ok");
    EXPECT_TRUE(waitFor(5, [&] { return fieldText() == before + *recorded + " ok"; })) << "the field: " << fieldText();
    const auto end = app->stop(10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  }
};

// A window that takes 20 ms over each key event: the draft's keys are still
// arriving when the user lets go.
TEST_F(DesktopLiftedTriggerTest, ASlowWindow) {
  const std::string before = "Start. ";
  const fs::path field = home->root / "field.txt";
  target = std::make_unique<ChildProcess>(
      std::vector<std::string>{VK_TARGET_WINDOW_PROGRAM, "--key-delay-ms", "20", "--text", before, field.string()},
      home->root / "target-window.out");
  letGoWhileADraftIsTyped(
      target->pid(), [&] { return fileText(field); }, [&] { return "\n--- target\n" + targetWindowOutput(); },
      before);
}

TEST_F(DesktopLiftedTriggerTest, AFirefoxTextArea) {
  if (!fs::exists(FirefoxTarget::program)) GTEST_SKIP() << "firefox-esr is not installed";
  ScopedVariable noAccessibility("NO_AT_BRIDGE", "1");
  ScopedVariable noCrashReports("MOZ_CRASHREPORTER_DISABLE", "1");
  ASSERT_TRUE(x);
  const std::string before = "Hello world. ";
  FirefoxTarget firefox(*x, home->root, before);
  letGoWhileADraftIsTyped(
      firefox.pid(), [&] { return firefox.text().value_or(""); },
      [&] { return "\n--- firefox\n" + firefox.diagnostics(); }, before);
}

// The trigger pressed again on a physical keyboard 0.2 s after the first
// dictation's release (a locked Mod1 stands for the key that no XTest key can
// lift), and held while the second sentence is said, past the 5 s bound:
// the first text waits for that key, then goes in, then the second, in the
// order they were spoken, whichever way the texts go in: pasted into a Qt
// field, typed into a terminal, and with Live Output typed as drafts into a
// GTK entry, where no fragment of a draft may stay behind.
enum class SecondPressWindow { qtField, xterm, gtkEntryWithLiveOutput };

class DesktopSecondPressOnAPhysicalKeyboardTest : public ProgramOnTheDesktop,
                                                  public ::testing::WithParamInterface<SecondPressWindow> {
 protected:
  void TearDown() override {
    if (x) {
      XkbLockModifiers(x->display(), XkbUseCoreKbd, Mod1Mask, 0);
      XTestFakeKeyEvent(x->display(), rightAltKey.value, x11::no, CurrentTime);
      XSync(x->display(), x11::no);
    }
  }
  void key(bool down) {
    XTestFakeKeyEvent(x->display(), rightAltKey.value, down ? x11::yes : x11::no, CurrentTime);
    XSync(x->display(), x11::no);
  }
  void lockMod1(bool locked) {
    XkbLockModifiers(x->display(), XkbUseCoreKbd, Mod1Mask, locked ? Mod1Mask : 0);
    XSync(x->display(), x11::no);
  }
  // The case's window, shown and given the focus: false when it never showed.
  bool showWindow() {
    switch (GetParam()) {
      case SecondPressWindow::qtField:
        return showTargetWindow(*x, field);
      case SecondPressWindow::xterm:
        target = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/xterm", "-e", "/bin/sh", "-c",
                                     "stty raw -echo; exec cat > '" + field.string() + "'"},
            home->root / "target-window.out");
        break;
      case SecondPressWindow::gtkEntryWithLiveOutput:
        target = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, (home->root / "preedit.log").string(),
                                     field.string()},
            home->root / "target-window.out");
        break;
    }
    std::optional<Window> window;
    return waitFor(60, [&] { return (window = windowOf(*x, target->pid())).has_value(); }) &&
           focusWindow(*x, *window);
  }

  std::shared_ptr<X11Connection> x = testDisplay() ? X11Connection::open(*testDisplay()) : nullptr;
  // What the window holds (a terminal: every byte it received).
  const fs::path field = folders.root() / "field.txt";
  // Drafts are typed: no input method, and the entry is read from its file.
  ScopedVariable noIBus{"IBUS_ADDRESS", std::nullopt};
  ScopedVariable noModule{"GTK_IM_MODULE", std::nullopt};
  ScopedVariable noAccessibility{"NO_AT_BRIDGE", "1"};
};

TEST_P(DesktopSecondPressOnAPhysicalKeyboardTest, TheFirstDictationWaitsForTheKeyAndGoesInFirst) {
  if (GetParam() == SecondPressWindow::xterm && !fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "no xterm";
  ASSERT_TRUE(x);
  ASSERT_TRUE(writeDictationSettings(GetParam() == SecondPressWindow::gtkEntryWithLiveOutput
                                         ? R"(, "speechRecognizer.liveOutputEnabled": true)"
                                         : ""));
  ASSERT_TRUE(showWindow()) << targetWindowOutput();
  auto first = spokenSentence("the meeting starts at nine");
  auto second = spokenSentence("we can review the budget together next week");
  ASSERT_TRUE(first && second) << "flite could not speak";
  auto diagnostics = [&] { return home->diagnostics() + "\n--- target\n" + targetWindowOutput(); };
  ASSERT_TRUE(launchProgram() && keyMonitorListens()) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] { return home->logged("Pre-warm complete: "); })) << diagnostics();
  auto sessionsStarted = [&] { return occurrences(fileText(home->logFile()), "listening started"); };

  key(true);
  ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == 1 && home->logged("Audio capture active"); }))
      << diagnostics();
  ASSERT_TRUE(speak(first)) << "the speech did not play";
  key(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lockMod1(true);
  key(true);
  ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == 2; })) << diagnostics();
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(speak(second)) << "the speech did not play";
  std::this_thread::sleep_until(pressed + std::chrono::seconds(6));
  const std::string underTheKey = fileText(field);
  key(false);
  lockMod1(false);

  const fs::path history = home->support / "sessions.json";
  std::vector<std::string> texts;
  EXPECT_TRUE(home->waitWhileWorking([&] {
    texts = pastedTexts(history);
    return texts.size() == 2 && !texts[0].empty() && !texts[1].empty() &&
           fileText(field) == texts[0] + " " + texts[1];
  })) << "the history: " << testing::PrintToString(texts) << "\nthe field: " << fileText(field) << diagnostics();
  // Typed drafts of the first dictation may show under the key; its final text
  // goes in only once the key is let go.
  if (GetParam() != SecondPressWindow::gtkEntryWithLiveOutput) {
    EXPECT_EQ(underTheKey, "") << "a text went in under the held key";
  }
  EXPECT_FALSE(home->logged("insert stopped")) << diagnostics();
  EXPECT_FALSE(home->logged("manual paste fallback")) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Windows, DesktopSecondPressOnAPhysicalKeyboardTest,
                         ::testing::Values(SecondPressWindow::qtField, SecondPressWindow::xterm,
                                           SecondPressWindow::gtkEntryWithLiveOutput),
                         [](const ::testing::TestParamInfo<SecondPressWindow>& info) {
                           switch (info.param) {
                             case SecondPressWindow::qtField:
                               return std::string("QtField");
                             case SecondPressWindow::xterm:
                               return std::string("Xterm");
                             case SecondPressWindow::gtkEntryWithLiveOutput:
                               return std::string("GtkEntryWithLiveOutput");
                           }
                           return std::string("unknown");
                         });

// A user's word list in the current format, large enough that it is still
// being read (and the speech decoders still loading) when the program runs.
std::string largeVocabulary() {
  std::string out = "[";
  for (int i = 0; i < 1'500'000; ++i) {
    if (i > 0) out += ',';
    out += R"({"text":"term)" + std::to_string(i) + R"(","usageCount":3,"source":"learned","appUsage":{}})";
  }
  return out + "]";
}

// SIGTERM once the program runs, while its stores are read and its decoders
// load in the background: nothing of that is waited for, the program ends at
// once with status 0 and the store's file is as it was.
TEST_F(DesktopProgramTest, TerminationWhileALargeStoreLoadsEndsItAtOnce) {
  const std::string vocabulary = largeVocabulary();
  const fs::path file = home->support / "vocabulary_v2.json";
  ASSERT_TRUE(writeFileAtomically(file, vocabulary));
  ASSERT_TRUE(launchProgram()) << home->diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << home->diagnostics();

  const auto asked = std::chrono::steady_clock::now();
  kill(app->pid(), SIGTERM);
  // Generous: loading what it no longer needs took the program seconds.
  const bool ended = waitFor(2.0, [&] { return !app->running(); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(ended) << "still running " << seconds << " s after SIGTERM" << home->diagnostics();
  const auto end = app->stop(0);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << home->diagnostics();
  EXPECT_TRUE(fileText(file) == vocabulary) << "the store's file changed";
  RecordProperty("secondsToEnd", std::to_string(seconds));
}

}  // namespace
}  // namespace vk::testsupport
