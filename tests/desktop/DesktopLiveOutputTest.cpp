#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/WavFile.h"
#include "platform/linux/AccessibilityBus.h"
#include "platform/linux/LinuxDesktop.h"

// Live Output with no IBus running: the drafts cannot go through our input
// method. Whatever the program does with them, the field ends with the final
// text exactly once, and a terminal never receives a control key.

namespace vk::testsupport {
namespace {

class DesktopLiveOutputTest : public ProgramOnTheDesktop {
 protected:
  void SetUp() override {
    ProgramOnTheDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
  }

  // Shows the window of the program `pid` once its field (read by
  // `fieldText`) holds `before`, dictates the sentence into it with Right Alt
  // held, and gives the text the program recorded, once the field holds it;
  // none (with a failure) when it never did.
  std::optional<std::string> dictateInto(pid_t pid, const std::function<std::string()>& fieldText,
                                         const std::function<std::string()>& more, const std::string& before = "") {
    if (!dictate(pid, fieldText, more, before)) return std::nullopt;
    return recordedTextIn(fieldText, more);
  }

  // The same up to the key's release; false (with a failure) when the
  // dictation could not be made.
  bool dictate(pid_t pid, const std::function<std::string()>& fieldText, const std::function<std::string()>& more,
               const std::string& before = "") {
    auto x = X11Connection::open(*testDisplay());
    if (!x) {
      ADD_FAILURE() << "no X connection";
      return false;
    }
    std::optional<Window> window;
    if (!waitFor(60, [&] { return (window = windowOf(*x, pid)).has_value() && fieldText() == before; }) ||
        !focusWindow(*x, *window)) {
      ADD_FAILURE() << "the window did not show" << more();
      return false;
    }
    auto speech = spokenSentence("we can review the budget together next week");
    if (!speech) {
      ADD_FAILURE() << "flite could not speak";
      return false;
    }
    auto diagnostics = [&] { return home->diagnostics() + more(); };
    if (!launchProgram() || !keyMonitorListens()) {
      ADD_FAILURE() << "the program did not start" << diagnostics();
      return false;
    }
    HeldKey rightAlt(*x, XK_Alt_R);
    if (!rightAlt.down() || !waitFor(10, [&] { return home->logged("Audio capture active"); })) {
      ADD_FAILURE() << "no capture" << diagnostics();
      return false;
    }
    if (!speak(speech)) ADD_FAILURE() << "the speech did not play";
    // A busy machine decodes behind the speech: the key stays down until a
    // typed draft has been swapped for a newer one, as a speaker's would.
    if (!before.empty())
      home->waitWhileWorking([&] { return draftSwapped() || home->logged("accessibility draft session="); }, 10, 30);
    rightAlt.release();
    return true;
  }

  // A typed draft went into the field.
  bool draftTyped() const {
    static const std::regex typed("replaceTypedDraft previousLength=[0-9]+ newLength=[1-9]");
    return std::regex_search(fileText(home->logFile()), typed);
  }
  // The history's first record, once there.
  std::optional<std::string> recordedText() const {
    std::optional<std::string> recorded;
    home->waitWhileWorking([&] { return (recorded = lastPastedText(home->support / "sessions.json")) && !recorded->empty(); });
    // Keys on their way reach the field meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return recorded;
  }

  // A typed draft was taken out for a newer one.
  bool draftSwapped() const {
    const std::string log = fileText(home->logFile()), swap = "replaceTypedDraft previousLength=";
    for (auto at = log.find(swap); at != std::string::npos; at = log.find(swap, at + 1))
      if (log.compare(at + swap.size(), 2, "0 ") != 0) return true;
    return false;
  }

  // No menu was left open: what the user types next goes into the field.
  void expectTheUsersNextLettersInTheField(X11Connection& x, const std::function<std::string()>& fieldText,
                                           const std::string& field) {
    typeAsTheUser(x, " ok");
    EXPECT_TRUE(waitFor(5, [&] { return fieldText() == field + " ok"; })) << "the field: " << fieldText();
  }

  void stopProgram() {
    const auto end = app->stop(10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << home->diagnostics();
  }
};

// A GTK entry with no input method and no Accessibility: the drafts are typed
// into it and each is taken out exactly before the next (it keeps no undo).
TEST_F(DesktopLiveOutputTest, AGtkEntryWithoutIBusEndsWithTheFinalTextOnce) {
  ScopedVariable noIBus("IBUS_ADDRESS", std::nullopt);
  ScopedVariable noModule("GTK_IM_MODULE", std::nullopt);
  ScopedVariable noAccessibility("NO_AT_BRIDGE", "1");
  const fs::path preedits = home->root / "preedit.log", entryText = home->root / "entry.txt";
  ChildProcess entry({"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, preedits.string(), entryText.string()},
                     home->root / "entry.out");
  auto recorded = dictateInto(entry.pid(), [&] { return fileText(entryText); },
                              [&] { return "\n--- entry\n" + fileText(home->root / "entry.out"); });
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(home->logged("selected event typed draft mode")) << home->diagnostics();
  EXPECT_TRUE(home->logged(" applied=true")) << "no draft was typed while speaking" << home->diagnostics();
  EXPECT_EQ(fileText(entryText), *recorded) << home->diagnostics();
  stopProgram();
}

// A GTK 3 entry without IBus, taking typed drafts, beside the test's own Qt
// window; each writes its text to a file. Asked for, the entry can be read
// through Accessibility (the session's own accessibility bus), yet still
// takes typed drafts: it is not found focused as the dictation begins.
struct EntryAndOtherWindow {
  EntryAndOtherWindow(X11Connection& x, const fs::path& root, bool readable = false)
      : noAccessibility{"NO_AT_BRIDGE", readable ? std::nullopt : std::optional<std::string>("1")},
        entryText(root / "entry.txt"),
        otherText(root / "other.txt"),
        other({VK_TARGET_WINDOW_PROGRAM, otherText.string()}, root / "other.out") {
    // The other window first: it takes the focus as it shows.
    if (!waitFor(20, [&] { return windowOf(x, other.pid()).has_value(); })) return;
    // The session's accessibility bus is started before the entry asks for
    // it: on a busy machine its first start can take longer than GTK waits.
    if (readable) linux_backend::AccessibilityBus::find(linux_backend::ProcessEnvironment(), &x, 30);
    std::vector<std::string> arguments{"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, (root / "preedit.log").string(),
                                       entryText.string()};
    if (readable) arguments.push_back("--unfocused-from-right-alt");
    entry = std::make_unique<ChildProcess>(arguments, root / "entry.out");
  }
  ScopedVariable noIBus{"IBUS_ADDRESS", std::nullopt}, noModule{"GTK_IM_MODULE", std::nullopt};
  ScopedVariable noAccessibility;
  std::string entryOutput() const { return "\n--- entry\n" + fileText(entryText.parent_path() / "entry.out"); }
  const fs::path entryText, otherText;
  ChildProcess other;
  std::unique_ptr<ChildProcess> entry;
};

// The user types on in the entry the moment they let go, while the final
// text is still on its way (the 0.3 s tail has not even ended), maybe while
// a draft is being swapped: no Backspace may take their characters. A snippet
// makes the final text differ from every draft, so the draft must come out
// for it; it cannot, for sure, once the user typed: their typing stays after
// the draft, and the final text is kept in the history with a notice.
TEST_F(DesktopLiveOutputTest, TypingIntoAGtkEntryWhileTheFinalTextIsOnItsWayKeepsTheUsersCharacters) {
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  EntryAndOtherWindow windows(*x, home->root);
  ASSERT_TRUE(windows.entry) << "the other window did not show";
  std::optional<Window> window;
  ASSERT_TRUE(waitFor(60, [&] {
    return (window = windowOf(*x, windows.entry->pid())).has_value();
  }));
  ASSERT_TRUE(focusWindow(*x, *window));
  const std::string sentence =
      "this is a long sentence that keeps going for a while so that the draft is typed before the very end";
  auto speech = spokenSentence(sentence);
  ASSERT_TRUE(speech) << "flite could not speak";
  ASSERT_TRUE(writeFileAtomically(home->support / "snippets.json",
                                  R"([{"id": "00000000-0000-4000-8000-000000000001", "trigger": "long sentence",)"
                                  R"( "body": "long sentence, said slowly"}])"));
  ASSERT_TRUE(launchProgram() && keyMonitorListens()) << home->diagnostics();
  {
    HeldKey rightAlt(*x, XK_Alt_R);
    ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << home->diagnostics();
    ASSERT_TRUE(speak(speech));
    ASSERT_TRUE(home->waitWhileWorking([&] { return draftTyped(); }, 10, 60)) << home->diagnostics();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  typeAsTheUser(*x, " xyz1");
  const auto recorded = recordedText();
  ASSERT_TRUE(recorded) << home->diagnostics();
  const std::string field = fileText(windows.entryText);
  std::cout << "the field: " << field << "\nthe history: " << *recorded << "\n";
  ASSERT_NE(recorded->find("said slowly"), std::string::npos) << "the snippet was not heard" << home->diagnostics();
  EXPECT_TRUE(field.ends_with(" xyz1")) << "the field: " << field << home->diagnostics();
  EXPECT_EQ(occurrences(field, "xyz1"), 1u) << "the field: " << field;
  EXPECT_EQ(field.find("said slowly"), std::string::npos) << "the final text went in beside the draft: " << field;
  EXPECT_GT(field.size(), std::string(" xyz1").size()) << "the draft is gone";
  EXPECT_TRUE(home->logged("the text does not go in beside it")) << home->diagnostics();
  EXPECT_EQ(fileText(windows.otherText), "");
  stopProgram();
}

// A click at `atX`, `atY` on the screen, as the user makes one, and a moment
// for it to be taken in, as between a person's clicks.
void clickAsTheUser(X11Connection& x, int atX, int atY) {
  XWarpPointer(x.display(), x11::noResource, x.root(), 0, 0, 0, 0, atX, atY);
  XTestFakeButtonEvent(x.display(), 1, x11::yes, CurrentTime);
  XTestFakeButtonEvent(x.display(), 1, x11::no, CurrentTime);
  XSync(x.display(), x11::no);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// A key pressed and let go as the user does it.
void pressAsTheUser(X11Connection& x, KeySym key) {
  { HeldKey held(x, key); }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// The entry holds "alpha beta gamma delta", typed by the user, when the
// dictation begins; once a typed draft of it shows, `meanwhile` plays the
// user (given the entry's window) while the speech goes on. A snippet makes
// the final text differ from every draft, so the draft has to come out for
// it. The final text must take the draft's place whole: the history's
// record right after the user's words, nothing beside it.
class DesktopDraftShowingTest : public DesktopLiveOutputTest {
 protected:
  // With a `readable` entry, `proven` tells whether the field was read in
  // time: on a busy machine the reads may not answer within their bound, and
  // the draft then stays beside the user's words, the final text kept in the
  // history, which proves nothing either way.
  void dictateWhileADraftShows(X11Connection& x, bool readable, const std::function<void(Window entry)>& meanwhile,
                               bool* proven = nullptr) {
    EntryAndOtherWindow windows(x, home->root, readable);
    ASSERT_TRUE(windows.entry) << "the other window did not show";
    std::optional<Window> entry;
    ASSERT_TRUE(waitFor(60, [&] { return (entry = windowOf(x, windows.entry->pid())).has_value(); }));
    ASSERT_TRUE(focusWindow(x, *entry));
    const std::string before = "alpha beta gamma delta";
    typeAsTheUser(x, before);
    ASSERT_TRUE(waitFor(10, [&] { return fileText(windows.entryText) == before; })) << fileText(windows.entryText);
    auto speech = spokenSentence(
        "this is a long sentence that keeps going for a while so that the draft is typed before the very end");
    ASSERT_TRUE(speech) << "flite could not speak";
    ASSERT_TRUE(writeFileAtomically(home->support / "snippets.json",
                                    R"([{"id": "00000000-0000-4000-8000-000000000001", "trigger": "long sentence",)"
                                    R"( "body": "long sentence, said slowly"}])"));
    ASSERT_TRUE(launchProgram() && keyMonitorListens()) << home->diagnostics();
    // Hands-free: a double tap, and the dictation ends by itself after the speech.
    for (int tap = 0; tap < 2; ++tap) HeldKey rightAlt(x, XK_Alt_R);
    ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << home->diagnostics();
    std::atomic<bool> spoken{false};
    std::thread speaker([&] { spoken = speak(speech); });
    const bool typed = home->waitWhileWorking([&] { return draftTyped(); }, 10, 60);
    if (typed) meanwhile(*entry);
    speaker.join();
    ASSERT_TRUE(typed && spoken) << home->diagnostics();
    ASSERT_TRUE(home->logged("DOUBLE CLICK")) << home->diagnostics();
    const auto recorded = recordedText();
    ASSERT_TRUE(recorded) << home->diagnostics();
    ASSERT_NE(recorded->find("said slowly"), std::string::npos) << "the snippet was not heard" << home->diagnostics();
    std::string field;
    waitFor(10, [&] { return (field = fileText(windows.entryText)) == before + *recorded; });
    const bool unread = readable && field != before + *recorded &&
                        (home->logged("no Accessibility answer in time") || home->logged("the field cannot be read"));
    if (proven) *proven = !unread;
    if (unread) {
      EXPECT_TRUE(field.starts_with(before) && field.size() > before.size()) << "the field: " << field;
      EXPECT_TRUE(home->logged("the text does not go in beside it")) << home->diagnostics();
      stopProgram();
      return;
    }
    EXPECT_EQ(field, before + *recorded) << home->diagnostics() << windows.entryOutput();
    EXPECT_FALSE(home->logged("the text does not go in beside it")) << home->diagnostics();
    EXPECT_TRUE(home->logged("selected event typed draft mode")) << home->diagnostics();
    EXPECT_EQ(fileText(windows.otherText), "");
    stopProgram();
  }
};

// Neither a Shift pressed alone nor a click on another window (one that
// takes no focus, as a panel's) or on the desktop can reach the entry.
TEST_F(DesktopDraftShowingTest, AShiftOrAClickOutsideTheEntryKeepsNothingOut) {
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  const Window panel = XCreateSimpleWindow(x->display(), x->root(), 600, 500, 200, 100, 0, 0, 0);
  XMapWindow(x->display(), panel);
  XSync(x->display(), x11::no);
  dictateWhileADraftShows(*x, false, [&](Window) {
    pressAsTheUser(*x, XK_Shift_L);
    clickAsTheUser(*x, 700, 550);
    clickAsTheUser(*x, 1000, 740);
  });
  EXPECT_FALSE(home->logged("in the target while a typed draft stood in it")) << home->diagnostics();
  XDestroyWindow(x->display(), panel);
  XSync(x->display(), x11::no);
}

// The entry can be read: a click after the end of its text, and End, leave
// the caret right after the draft, and the read says so.
TEST_F(DesktopDraftShowingTest, AClickAtTheEndOfAReadableEntryOrEndKeepsNothingOut) {
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  bool proven = false;
  for (int attempt = 0; attempt < 3 && !proven && !HasFailure(); ++attempt) {
    fs::remove(home->logFile());
    dictateWhileADraftShows(
        *x, true,
        [&](Window entry) {
          XWindowAttributes attributes{};
          XGetWindowAttributes(x->display(), entry, &attributes);
          int left = 0, top = 0;
          Window child = 0;
          XTranslateCoordinates(x->display(), entry, x->root(), 0, 0, &left, &top, &child);
          clickAsTheUser(*x, left + attributes.width - 4, top + attributes.height / 2);
          // The next draft goes in meanwhile, as while a person moves from pointer to keyboard.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          pressAsTheUser(*x, XK_End);
        },
        &proven);
  }
  ASSERT_TRUE(proven) << "the entry was not read in time in three dictations";
  EXPECT_TRUE(home->logged("TextInserter: the user clicked in the target")) << home->diagnostics();
  EXPECT_TRUE(home->logged("TextInserter: the field still has the typed draft right before the caret"))
      << home->diagnostics();
}

// The user goes to another window while speaking, with a typed draft in the
// entry, and comes back to nothing: the program brings the entry back for
// the final text and takes its draft out first. The entry ends with the
// final text alone, and the other window gets nothing.
TEST_F(DesktopLiveOutputTest, SwitchingWindowsMidSpeechLeavesNoDraftBesideTheFinalText) {
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  EntryAndOtherWindow windows(*x, home->root);
  ASSERT_TRUE(windows.entry) << "the other window did not show";
  std::optional<Window> window, otherWindow = windowOf(*x, windows.other.pid());
  ASSERT_TRUE(waitFor(60, [&] {
    return (window = windowOf(*x, windows.entry->pid())).has_value();
  }));
  ASSERT_TRUE(otherWindow && focusWindow(*x, *window));
  auto speech = spokenSentence("we can review the budget together next week and then the meeting starts at nine");
  ASSERT_TRUE(speech) << "flite could not speak";
  ASSERT_TRUE(launchProgram() && keyMonitorListens()) << home->diagnostics();
  {
    HeldKey rightAlt(*x, XK_Alt_R);
    ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << home->diagnostics();
    std::atomic<bool> spoken{false};
    std::thread speaker([&] { spoken = speak(speech); });
    const bool typed = home->waitWhileWorking([&] { return draftTyped(); }, 10, 60);
    // The user goes elsewhere mid-speech.
    if (typed) focusWindow(*x, *otherWindow);
    speaker.join();
    ASSERT_TRUE(typed && spoken) << home->diagnostics();
  }
  const auto recorded = recordedText();
  ASSERT_TRUE(recorded) << home->diagnostics();
  std::string field;
  waitFor(10, [&] { return (field = fileText(windows.entryText)) == *recorded; });
  EXPECT_EQ(field, *recorded) << home->diagnostics();
  EXPECT_EQ(fileText(windows.otherText), "");
  stopProgram();
}

// An xterm whose line discipline passes every byte on: cat writes down
// exactly what the terminal received, control keys included.
TEST_F(DesktopLiveOutputTest, AnXtermGetsTheFinalTextOnceAndNoControlKey) {
  if (!fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
  ScopedVariable noIBus("IBUS_ADDRESS", std::nullopt);
  const fs::path received = home->root / "received.txt";
  ChildProcess terminal({"/usr/bin/xterm", "-e", "/bin/sh", "-c", "stty raw -echo; exec cat > '" + received.string() + "'"},
                        home->root / "xterm.out");
  auto recorded = dictateInto(terminal.pid(), [&] { return fileText(received); },
                              [&] { return "\n--- xterm\n" + fileText(home->root / "xterm.out"); });
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(home->logged("(terminal target)")) << home->diagnostics();
  const std::string bytes = fileText(received);
  EXPECT_EQ(bytes, *recorded);
  for (unsigned char c : bytes) EXPECT_GE(c, 0x20) << "control byte " << static_cast<int>(c) << " reached the terminal";
  stopProgram();
}

// Firefox and Qt applications hold their field's text and a menu bar that a
// lone Alt opens. Whatever reaches them while the trigger key is held, the
// user's own text stays as it was and the final text follows it once.
TEST_F(DesktopLiveOutputTest, TextAlreadyInAFirefoxAreaStaysWithTheKeyHeld) {
  if (!fs::exists(FirefoxTarget::program)) GTEST_SKIP() << "firefox-esr is not installed";
  ScopedVariable noIBus("IBUS_ADDRESS", std::nullopt);
  ScopedVariable noModule("GTK_IM_MODULE", std::nullopt);
  ScopedVariable noAccessibility("NO_AT_BRIDGE", "1");
  ScopedVariable noCrashReports("MOZ_CRASHREPORTER_DISABLE", "1");
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  const std::string before = "Hello world. ";
  FirefoxTarget target(*x, home->root, before);
  auto text = [&] { return target.text().value_or(""); };
  auto recorded = dictateInto(target.pid(), text, [&] { return "\n--- firefox\n" + target.diagnostics(); }, before);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(text(), before + *recorded) << home->diagnostics();
  expectTheUsersNextLettersInTheField(*x, text, before + *recorded);
  stopProgram();
}

// Firefox with its accessibility on, as a screen reader's user runs it: its
// page can be read through the session's own accessibility bus.
class DesktopFirefoxAccessibilityTest : public DesktopLiveOutputTest {
 protected:
  void SetUp() override {
    DesktopLiveOutputTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(FirefoxTarget::program)) GTEST_SKIP() << "firefox-esr is not installed";
    x = X11Connection::open(*testDisplay());
    ASSERT_TRUE(x);
    // Started before Firefox asks for it, as the readable entry's test does.
    ASSERT_TRUE(linux_backend::AccessibilityBus::find(linux_backend::ProcessEnvironment(), x.get(), 30).address)
        << "no accessibility bus for the session";
  }

  // Waits, its window in front, until Firefox tells of the page's focused
  // control through AT-SPI what `reads` wants (its first answers, while it
  // builds its tree, are empty); false when it did not within a minute.
  bool focusedControlReads(FirefoxTarget& target, const std::function<bool(const nlohmann::json&)>& reads) {
    std::optional<Window> window;
    if (!waitFor(60, [&] { return (window = windowOf(*x, target.pid())).has_value(); }) || !focusWindow(*x, *window))
      return false;
    const fs::path read = home->root / "focused-control.json";
    return waitFor(60, [&] {
      ChildProcess reader({"/usr/bin/python3", std::string(VK_SOURCE_DIR) + "/tests/desktop/focused-control/read.py",
                           std::to_string(target.pid())},
                          read);
      if (!waitFor(10, [&] { return !reader.running(); })) return false;
      auto control = nlohmann::json::parse(fileText(read), nullptr, false);
      return control.is_object() && reads(control);
    }, 0.5);
  }

  ScopedVariable noIBus{"IBUS_ADDRESS", std::nullopt}, noModule{"GTK_IM_MODULE", std::nullopt};
  ScopedVariable withAccessibility{"GNOME_ACCESSIBILITY", "1"}, bridgeOn{"NO_AT_BRIDGE", std::nullopt};
  ScopedVariable noCrashReports{"MOZ_CRASHREPORTER_DISABLE", "1"};
  std::shared_ptr<X11Connection> x;
};

// Firefox answers an edit of its text area through AT-SPI as done and drops
// it. The live drafts cannot show there, and the final text goes in once,
// after the user's own text, as without Live Output.
TEST_F(DesktopFirefoxAccessibilityTest, ATextAreaThatDropsAccessibilityEditsGetsTheFinalTextOnce) {
  const std::string before = "Hello world. ";
  FirefoxTarget target(*x, home->root, before);
  ASSERT_TRUE(focusedControlReads(target, [&](const nlohmann::json& area) { return area["text"] == before; }))
      << "the text area cannot be read\n--- firefox\n" << target.diagnostics();
  auto text = [&] { return target.text().value_or(""); };
  auto recorded = dictateInto(target.pid(), text, [&] { return "\n--- firefox\n" + target.diagnostics(); }, before);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(home->logged("selected accessibility draft mode")) << home->diagnostics();
  EXPECT_EQ(text(), before + *recorded) << home->diagnostics();
  stopProgram();
}

// The page's button has the focus: a typed draft's spaces would press it.
// No draft goes there, and the final text is handled as without Live Output.
TEST_F(DesktopFirefoxAccessibilityTest, AFocusedButtonIsNeverPressedByALiveDraft) {
  FirefoxTarget target(*x, home->root, "", FirefoxTarget::Focus::button);
  ASSERT_TRUE(focusedControlReads(target, [](const nlohmann::json& button) { return button["role"] == "push button"; }))
      << "the button cannot be read\n--- firefox\n" << target.diagnostics();
  auto text = [&] { return target.text().value_or(""); };
  ASSERT_TRUE(dictate(target.pid(), text, [&] { return "\n--- firefox\n" + target.diagnostics(); }));
  ASSERT_TRUE(recordedText()) << home->diagnostics();
  EXPECT_EQ(target.presses(), 0) << home->diagnostics();
  EXPECT_TRUE(home->logged("(the focused control takes no text)")) << home->diagnostics();
  EXPECT_EQ(text(), "");
  stopProgram();
}

TEST_F(DesktopLiveOutputTest, TextAlreadyInAQtEditorStaysWithTheKeyHeld) {
  ScopedVariable noIBus("IBUS_ADDRESS", std::nullopt);
  ScopedVariable noModule("QT_IM_MODULE", std::nullopt);
  const std::string before = "Start. ";
  QtTarget target(home->root, before);
  auto text = [&] { return target.text().value_or(""); };
  auto recorded = dictateInto(target.pid(), text, [&] { return "\n--- qt\n" + target.diagnostics(); }, before);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(text(), before + *recorded) << home->diagnostics();
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  expectTheUsersNextLettersInTheField(*x, text, before + *recorded);
  stopProgram();
}

}  // namespace
}  // namespace vk::testsupport
