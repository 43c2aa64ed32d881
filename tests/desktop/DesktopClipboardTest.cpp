#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DesktopProgram.h"
#include "platform/DesktopTestSupport.h"

// Dictations pasted while the user has a copy of their own on the clipboard:
// each goes into its own window, in order, however late that window fetches
// it; nobody else, the user's own Ctrl+V included, gets a dictation; a window
// that never fetches holds up no other dictation; quitting leaves the user's
// copy with the desktop's clipboard manager.

namespace vk::testsupport {
namespace {

class DesktopClipboardTest : public ProgramOnTheDesktop {
 protected:
  // The desk of a test: the settings of a dictation test, a connection to
  // the display, and `copied`, the user's own copy, on the clipboard; false
  // when any is missing.
  bool prepareDesk(const std::string& copied) {
    display = *testDisplay();
    x = X11Connection::open(display);
    if (!x || !writeDictationSettings()) return false;
    userClipboard = std::make_unique<ClipboardOwner>(
        display, std::map<std::string, std::string>{{"UTF8_STRING", copied}, {"text/plain;charset=utf-8", copied}});
    return userClipboard->owned();
  }
  // The sentences in flite's voice; empty when flite could not speak one.
  std::vector<std::shared_ptr<PCMBuffer>> sentences(std::initializer_list<const char*> texts) {
    std::vector<std::shared_ptr<PCMBuffer>> spoken;
    for (const char* text : texts) {
      auto speech = spokenSentence(text);
      if (!speech) return {};
      spoken.push_back(std::move(speech));
    }
    return spoken;
  }
  // The program, started and listening to the keys.
  bool startProgram() { return launchProgram() && keyMonitorListens(); }
  std::string diagnostics() const { return home->diagnostics(); }

  // A window of the test's, which writes what its field holds to `file`;
  // with `fetchesNever` its Ctrl+V does nothing, as in a window whose focus
  // is on a button. Its X window.
  std::optional<Window> startWindow(const fs::path& file, bool fetchesNever, std::unique_ptr<ChildProcess>& program) {
    const std::vector<std::string> options =
        fetchesNever ? std::vector<std::string>{"--no-paste"} : std::vector<std::string>{};
    return startTargetWindow(*x, options, file, home->root / (file.stem().string() + "-window.out"), program);
  }
  // A GTK window of the test's with one entry, whose text goes to `file`,
  // started with `options` (see the script); its X window.
  std::optional<Window> startEntry(const fs::path& file, const std::vector<std::string>& options,
                                   std::unique_ptr<ChildProcess>& program) {
    std::vector<std::string> arguments{"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT,
                                       (home->root / (file.stem().string() + "-preedit.log")).string(), file.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    program = std::make_unique<ChildProcess>(arguments, home->root / (file.stem().string() + "-entry.out"));
    std::optional<Window> window;
    waitFor(60, [&] { return (window = windowOf(*x, program->pid())).has_value(); });
    return window;
  }
  // One hold-to-talk dictation of `speech` into whatever has the focus.
  bool dictate(const std::shared_ptr<PCMBuffer>& speech) {
    const size_t before = occurrences(fileText(home->logFile()), "Audio capture active");
    HeldKey rightAlt(*x, rightAltKey);
    if (!rightAlt.down()) return false;
    if (!waitFor(30, [&] { return occurrences(fileText(home->logFile()), "Audio capture active") > before; }))
      return false;
    return speak(speech);
  }
  size_t pastesSent() const { return occurrences(fileText(home->logFile()), "TextInserter: Ctrl+V sent through XTest"); }
  // Each dictation of `speech` in turn into its window, once the previous
  // one's paste has gone; false when one did not.
  bool dictateInto(const std::vector<std::pair<Window, std::shared_ptr<PCMBuffer>>>& dictations) {
    for (const auto& [window, speech] : dictations) {
      const size_t sent = pastesSent();
      if (!focusWindow(*x, window) || !dictate(speech)) return false;
      if (!home->waitWhileWorking([&] { return pastesSent() > sent; })) return false;
    }
    return true;
  }
  // The texts the program recorded, oldest first.
  std::vector<std::string> texts() const { return pastedTexts(home->support / "sessions.json"); }
  // What another program gets from the clipboard as text.
  std::optional<std::string> clipboardText() const { return clipboardData(display, "UTF8_STRING"); }

  std::string display;
  std::shared_ptr<X11Connection> x;
  std::unique_ptr<ClipboardOwner> userClipboard;
};

// Keys tapped on the user's own keyboard: pressed in order, let go in reverse.
void tapAsTheUser(X11Connection& x, const std::vector<KeySym>& keys) {
  for (KeySym key : keys) XTestFakeKeyEvent(x.display(), XKeysymToKeycode(x.display(), key), x11::yes, CurrentTime);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    XTestFakeKeyEvent(x.display(), XKeysymToKeycode(x.display(), *key), x11::no, CurrentTime);
  XSync(x.display(), x11::no);
}

// The focus on something that takes no paste (a button), a dictation; then
// one into another window. The second goes in without waiting for the first
// paste's fetch; the first stays out of the second window and is in the
// history; the user's copy stays on the clipboard.
TEST_F(DesktopClipboardTest, ADictationIntoAnotherWindowDoesNotWaitForAPasteNobodyFetched) {
  const std::string copiedBefore = "the user's own copy";
  ASSERT_TRUE(prepareDesk(copiedBefore));
  const auto speech = sentences({"the meeting starts at nine", "we can review the budget together next week"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path buttonField = home->root / "button.txt", entryField = home->root / "entry.txt";
  std::unique_ptr<ChildProcess> buttonWindow, entryWindow;
  const auto button = startWindow(buttonField, true, buttonWindow);
  const auto entry = startWindow(entryField, false, entryWindow);
  ASSERT_TRUE(button && entry) << "the windows did not appear";

  ASSERT_TRUE(startProgram()) << diagnostics();
  ASSERT_TRUE(dictateInto({{*button, speech[0]}, {*entry, speech[1]}})) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] {
    return texts().size() == 2 && !texts()[1].empty() && fileText(entryField) == texts()[1];
  })) << "the entry holds: " << fileText(entryField) << diagnostics();
  EXPECT_FALSE(home->logged("TextInserter: paste waits for the target to fetch the previous paste")) << diagnostics();
  EXPECT_EQ(clipboardText(), copiedBefore);
  EXPECT_EQ(fileText(buttonField), "");
  EXPECT_FALSE(texts()[0].empty()) << "the first dictation is not in the history";
}

// The user copies a text; a dictation is pasted into a window that never
// fetches it; Quit comes two seconds later (SIGTERM, as the menu's Quit
// sends). The desktop's clipboard manager keeps the user's copy once the
// program is gone; the dictation is in the history.
TEST_F(DesktopClipboardTest, QuittingWhileADictationWaitsOnTheClipboardGivesTheUsersCopyBack) {
  ClipboardKeeper manager(*testDisplay(), true);
  ASSERT_TRUE(manager.running()) << "no XFixes on the test display, or another clipboard manager";
  const std::string copiedBefore = "the user's own copy";
  ASSERT_TRUE(prepareDesk(copiedBefore));
  const auto speech = sentences({"the meeting starts at nine"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path field = home->root / "field.txt";
  std::unique_ptr<ChildProcess> buttonWindow;
  const auto button = startWindow(field, true, buttonWindow);
  ASSERT_TRUE(button) << "the window did not appear";

  ASSERT_TRUE(startProgram()) << diagnostics();
  ASSERT_TRUE(dictateInto({{*button, speech[0]}})) << diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto end = app->stop(15);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  std::optional<std::string> clipboardNow;
  EXPECT_TRUE(waitFor(5, [&] { return (clipboardNow = clipboardText()) == copiedBefore; }))
      << "the clipboard holds " << clipboardNow.value_or("nothing") << diagnostics();
  EXPECT_EQ(manager.handOvers(), 1) << diagnostics();
  EXPECT_TRUE(home->logged("TextInserter: pasted text not fetched (quitting)")) << diagnostics();
  EXPECT_EQ(fileText(field), "");
  EXPECT_EQ(texts().size(), 1u) << diagnostics();
  EXPECT_TRUE(!texts().empty() && !texts().front().empty()) << "the dictation is not in the history";
}

// The user has copied a text. A dictation goes to a window whose focus is on
// a button (nothing fetches it), the next one into another window. Then the
// user moves to the first window's entry and presses Ctrl+V: their own copy
// is pasted, with a clipboard history running, and the first dictation is
// told as not pasted (it is in the recent dictations).
TEST_F(DesktopClipboardTest, TheUsersOwnPasteAfterADictationThatWentNowhereGetsTheirCopy) {
  const std::string copiedBefore = "the user's own copy";
  ASSERT_TRUE(prepareDesk(copiedBefore));
  ClipboardKeeper clipboardHistory(display, false);
  ASSERT_TRUE(clipboardHistory.running()) << "no XFixes on the test display";
  const auto speech = sentences({"the meeting starts at nine", "we can review the budget together next week"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path firstEntry = home->root / "first.txt", secondEntry = home->root / "second.txt";
  std::unique_ptr<ChildProcess> firstProgram, secondProgram;
  const auto firstWindow = startEntry(firstEntry, {"--focus-button"}, firstProgram);
  const auto secondWindow = startEntry(secondEntry, {}, secondProgram);
  ASSERT_TRUE(firstWindow && secondWindow) << "the windows did not appear";

  ASSERT_TRUE(startProgram()) << diagnostics();
  ASSERT_TRUE(dictateInto({{*firstWindow, speech[0]}, {*secondWindow, speech[1]}})) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] { return texts().size() == 2 && fileText(secondEntry) == texts()[1]; }))
      << "the second entry holds: " << fileText(secondEntry) << diagnostics();

  ASSERT_TRUE(focusWindow(*x, *firstWindow));
  tapAsTheUser(*x, {XK_Tab});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tapAsTheUser(*x, {XK_Control_L, XK_v});
  EXPECT_TRUE(waitFor(10, [&] { return fileText(firstEntry) == copiedBefore; }))
      << "the first entry holds: " << fileText(firstEntry) << diagnostics();
  EXPECT_TRUE(home->logged("TextInserter: pasted text not fetched (the user pasted in its window after it had handled ours)"))
      << diagnostics();
  EXPECT_FALSE(texts()[0].empty()) << "the first dictation is not in the history";
  for (const auto& read : clipboardHistory.reads()) EXPECT_EQ(read, copiedBefore);
}

// A window that fetches each paste seconds after its Ctrl+V (a slow or remote
// program): a dictation into it, one into another window, then another into
// it. Each goes into its own window, in order, and the user's copy into none.
TEST_F(DesktopClipboardTest, ALateWindowGetsEachOfItsDictationsInOrder) {
  ASSERT_TRUE(prepareDesk("USERCOPY-42"));
  const auto speech = sentences(
      {"the meeting starts at nine", "we can review the budget together next week", "please send a report by friday"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path lateEntry = home->root / "late.txt", otherEntry = home->root / "other.txt";
  std::unique_ptr<ChildProcess> lateProgram, otherProgram;
  const auto lateWindow = startEntry(lateEntry, {"--paste-after-ms", "9000"}, lateProgram);
  const auto otherWindow = startEntry(otherEntry, {}, otherProgram);
  ASSERT_TRUE(lateWindow && otherWindow) << "the windows did not appear";

  ASSERT_TRUE(startProgram()) << diagnostics();
  ASSERT_TRUE(dictateInto({{*lateWindow, speech[0]}, {*otherWindow, speech[1]}, {*lateWindow, speech[2]}}))
      << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] {
    const auto all = texts();
    return all.size() == 3 && fileText(lateEntry) == all[0] + all[2];
  })) << "the late entry holds: " << fileText(lateEntry) << diagnostics();
  EXPECT_EQ(fileText(otherEntry), texts()[1]);
  EXPECT_FALSE(home->logged("TextInserter: pasted text not fetched")) << diagnostics();
}

// The commonest slip: the user dictates before moving into the field, sees
// nothing, moves into the field of the same window and dictates again. The
// second dictation goes in at once, without waiting for the first paste's
// bound; the first is told as not pasted.
class DesktopRetryTest : public DesktopClipboardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopRetryTest, ARetryInTheSameWindowGoesInAtOnce) {
  const bool firefox = GetParam();
  if (firefox && !fs::exists(FirefoxTarget::program)) GTEST_SKIP() << "no Firefox here";
  ASSERT_TRUE(prepareDesk("USERCOPY-1"));
  const auto speech = sentences({"the meeting starts at nine", "please send a report by friday"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path entryText = home->root / "entry.txt";
  std::unique_ptr<ChildProcess> entryProgram;
  std::unique_ptr<FirefoxTarget> browser;
  std::optional<Window> window;
  std::function<std::string()> fieldText;
  if (firefox) {
    // The page has the focus, as after a click beside the text area.
    browser = std::make_unique<FirefoxTarget>(*x, home->root, "", FirefoxTarget::Focus::page);
    ASSERT_TRUE(waitFor(90, [&] { return browser->text().has_value(); })) << browser->diagnostics();
    window = windowOf(*x, browser->pid());
    fieldText = [&] { return browser->text().value_or(""); };
  } else {
    window = startEntry(entryText, {"--focus-button"}, entryProgram);
    fieldText = [&] { return fileText(entryText); };
  }
  ASSERT_TRUE(window) << "the window did not appear";
  ASSERT_TRUE(focusWindow(*x, *window));

  auto allDiagnostics = [&] { return diagnostics() + (browser ? "\n--- firefox\n" + browser->diagnostics() : ""); };
  ASSERT_TRUE(startProgram()) << allDiagnostics();
  ASSERT_TRUE(dictateInto({{*window, speech[0]}})) << allDiagnostics();
  // Into the field, as the user does with Tab or a click: the first control
  // of the window or page.
  tapAsTheUser(*x, {XK_Tab});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(dictateInto({{*window, speech[1]}})) << allDiagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] { return texts().size() == 2 && fieldText() == texts()[1]; }))
      << "the field holds: " << fieldText() << allDiagnostics();
  EXPECT_FALSE(home->logged("TextInserter: paste waits for the target to fetch the previous paste")) << allDiagnostics();
  EXPECT_TRUE(home->logged("TextInserter: pasted text not fetched")) << allDiagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(fieldText(), texts()[1]);
}

INSTANTIATE_TEST_SUITE_P(Windows, DesktopRetryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Firefox" : "GtkWindow"; });

// A program that reads what it pastes through a helper program of its own,
// whose window does not say whose it is: its fetches are its own, so each
// dictation goes in once, none waits, and none is told as not pasted.
TEST_F(DesktopClipboardTest, AProgramThatPastesThroughAHelperIsSeenToFetch) {
  ASSERT_TRUE(prepareDesk("USERCOPY-7"));
  const auto speech = sentences({"the meeting starts at nine", "please send a report by friday"});
  ASSERT_FALSE(speech.empty()) << "flite could not speak";
  const fs::path entryText = home->root / "entry.txt";
  std::unique_ptr<ChildProcess> program;
  const auto window = startEntry(entryText, {"--paste-through-helper"}, program);
  ASSERT_TRUE(window) << "the window did not appear";

  ASSERT_TRUE(startProgram()) << diagnostics();
  ASSERT_TRUE(dictateInto({{*window, speech[0]}, {*window, speech[1]}})) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] {
    const auto all = texts();
    return all.size() == 2 && !all[1].empty() && fileText(entryText).find(all[1]) != std::string::npos;
  })) << "the entry holds: " << fileText(entryText) << diagnostics();
  const auto all = texts();
  const std::string got = fileText(entryText);
  EXPECT_EQ(got.find(all[0]), 0u) << got;
  EXPECT_EQ(occurrences(got, all[1]), 1u) << got;
  EXPECT_EQ(got.find("USERCOPY"), std::string::npos) << got;
  EXPECT_FALSE(home->logged("TextInserter: paste waits for the target to fetch the previous paste")) << diagnostics();
  EXPECT_FALSE(home->logged("TextInserter: pasted text not fetched")) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
