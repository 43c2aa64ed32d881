#include <gtest/gtest.h>

#include <string>

#include "DesktopProgram.h"
#include "platform/DesktopTestSupport.h"

// Dictations pasted where nothing fetches them: the next dictation, into
// another window, goes in at once; the program quit meanwhile gives the
// user's own copy back, which lived only in its memory while the dictation
// held the clipboard.

namespace vk::testsupport {
namespace {

class DesktopClipboardTest : public ProgramOnTheDesktop {
 protected:
  // A window of the test's, which writes what its field holds to `file`;
  // with `fetchesNever` its Ctrl+V reads the clipboard only a minute later,
  // as a window whose focus is on a button never does. Its X window.
  std::optional<Window> startWindow(X11Connection& x, const fs::path& file, bool fetchesNever,
                                    std::unique_ptr<ChildProcess>& program) {
    const std::vector<std::string> options =
        fetchesNever ? std::vector<std::string>{"--paste-delay-ms", "60000"} : std::vector<std::string>{};
    return startTargetWindow(x, options, file, home->root / (file.stem().string() + "-window.out"), program);
  }
  // One hold-to-talk dictation of `speech` into whatever has the focus.
  bool dictate(X11Connection& x, const std::shared_ptr<PCMBuffer>& speech) {
    const size_t before = occurrences(fileText(home->logFile()), "Audio capture active");
    HeldKey rightAlt(x, rightAltKey);
    if (!rightAlt.down()) return false;
    if (!waitFor(30, [&] { return occurrences(fileText(home->logFile()), "Audio capture active") > before; }))
      return false;
    return speak(speech);
  }
  size_t pastesSent() const { return occurrences(fileText(home->logFile()), "TextInserter: Ctrl+V sent through XTest"); }
};

// The focus on something that takes no paste (a button), a dictation; then
// one into another window. The second goes in without waiting for the first
// paste's fetch; the first stays out of the second window and is in the
// history; the user's copy comes back.
TEST_F(DesktopClipboardTest, ADictationIntoAnotherWindowDoesNotWaitForAPasteNobodyFetched) {
  const std::string display = *testDisplay();
  const fs::path history = home->support / "sessions.json";
  const fs::path buttonField = home->root / "button.txt", entryField = home->root / "entry.txt";
  ASSERT_TRUE(writeDictationSettings());
  auto first = spokenSentence("the meeting starts at nine");
  auto second = spokenSentence("we can review the budget together next week");
  ASSERT_TRUE(first && second) << "flite could not speak";
  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  const std::string copiedBefore = "the user's own copy";
  ClipboardOwner userClipboard(display, {{"UTF8_STRING", copiedBefore}, {"text/plain;charset=utf-8", copiedBefore}});
  ASSERT_TRUE(userClipboard.owned());
  std::unique_ptr<ChildProcess> buttonWindow, entryWindow;
  const auto button = startWindow(*x, buttonField, true, buttonWindow);
  const auto entry = startWindow(*x, entryField, false, entryWindow);
  ASSERT_TRUE(button && entry) << "the windows did not appear";

  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  ASSERT_TRUE(focusWindow(*x, *button));
  ASSERT_TRUE(dictate(*x, first)) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] { return pastesSent() == 1; })) << "no first paste" << diagnostics();

  ASSERT_TRUE(focusWindow(*x, *entry));
  ASSERT_TRUE(dictate(*x, second)) << diagnostics();
  const auto texts = [&] { return pastedTexts(history); };
  ASSERT_TRUE(home->waitWhileWorking([&] {
    return texts().size() == 2 && !texts()[1].empty() && fileText(entryField) == texts()[1];
  })) << "the entry holds: " << fileText(entryField) << diagnostics();
  EXPECT_FALSE(home->logged("TextInserter: paste waits for the target to fetch the previous paste")) << diagnostics();
  EXPECT_TRUE(home->logged("TextInserter: pasted text not fetched before the next paste took the clipboard"))
      << diagnostics();
  std::optional<std::string> clipboardNow;
  EXPECT_TRUE(waitFor(5, [&] { return (clipboardNow = clipboardData(display, "UTF8_STRING")) == copiedBefore; }))
      << "the clipboard holds " << clipboardNow.value_or("nothing");
  EXPECT_EQ(fileText(buttonField), "");
  EXPECT_FALSE(texts()[0].empty()) << "the first dictation is not in the history";
}

// The user copies a text; a dictation is pasted into a window that never
// fetches it; Quit comes two seconds later (SIGTERM, as the menu's Quit
// sends). The user's copy goes back on the clipboard first, and the desktop's
// clipboard manager keeps it once the program is gone; the dictation is in
// the history.
TEST_F(DesktopClipboardTest, QuittingWhileADictationWaitsOnTheClipboardGivesTheUsersCopyBack) {
  const std::string display = *testDisplay();
  const fs::path history = home->support / "sessions.json";
  const fs::path field = home->root / "field.txt";
  ASSERT_TRUE(writeDictationSettings());
  auto speech = spokenSentence("the meeting starts at nine");
  ASSERT_TRUE(speech) << "flite could not speak";

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  ClipboardKeeper manager(display, true);
  ASSERT_TRUE(manager.running()) << "no XFixes on the test display, or another clipboard manager";
  const std::string copiedBefore = "the user's own copy";
  ClipboardOwner userClipboard(display, {{"UTF8_STRING", copiedBefore}, {"text/plain;charset=utf-8", copiedBefore}});
  ASSERT_TRUE(userClipboard.owned());

  std::unique_ptr<ChildProcess> buttonWindow;
  const auto button = startWindow(*x, field, true, buttonWindow);
  ASSERT_TRUE(button) << "the window did not appear";
  ASSERT_TRUE(focusWindow(*x, *button));

  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  ASSERT_TRUE(dictate(*x, speech)) << diagnostics();
  ASSERT_TRUE(home->waitWhileWorking([&] { return pastesSent() == 1; })) << "no paste was sent" << diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto end = app->stop(15);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  std::optional<std::string> clipboardNow;
  EXPECT_TRUE(waitFor(5, [&] { return (clipboardNow = clipboardData(display, "UTF8_STRING")) == copiedBefore; }))
      << "the clipboard holds " << clipboardNow.value_or("nothing") << diagnostics();
  EXPECT_EQ(manager.handOvers(), 1) << diagnostics();
  EXPECT_TRUE(home->logged("TextInserter: pasted text not fetched before quitting, restoring the clipboard"))
      << diagnostics();
  EXPECT_EQ(fileText(field), "");
  const auto texts = pastedTexts(history);
  EXPECT_EQ(texts.size(), 1u) << diagnostics();
  EXPECT_TRUE(!texts.empty() && !texts.front().empty()) << "the dictation is not in the history";
}

}  // namespace
}  // namespace vk::testsupport
