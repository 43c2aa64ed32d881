#include <gtest/gtest.h>

#include <string>

#include "DesktopProgram.h"
#include "platform/DesktopTestSupport.h"

// The program is quit while a dictation still holds the clipboard: the user's
// own copy, which lived only in the program's memory meanwhile, is what the
// clipboard holds afterwards.

namespace vk::testsupport {
namespace {

class DesktopQuitTest : public ProgramOnTheDesktop {};

// The user copies a text; a dictation is pasted into a window that never
// fetches it; Quit comes two seconds later (SIGTERM, as the menu's Quit
// sends). The user's copy goes back on the clipboard first, and the desktop's
// clipboard manager keeps it once the program is gone; the dictation is in
// the history.
TEST_F(DesktopQuitTest, QuittingWhileADictationWaitsOnTheClipboardGivesTheUsersCopyBack) {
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

  // Its Ctrl+V reads the clipboard only a minute later: never, here.
  target = std::make_unique<ChildProcess>(
      std::vector<std::string>{VK_TARGET_WINDOW_PROGRAM, "--paste-delay-ms", "60000", field.string()},
      home->root / "target-window.out");
  std::optional<Window> window;
  ASSERT_TRUE(waitFor(20, [&] { return (window = windowOf(*x, target->pid())).has_value(); }))
      << "the target window did not appear: " << targetWindowOutput();
  ASSERT_TRUE(focusWindow(*x, *window));

  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  {
    HeldKey rightAlt(*x, rightAltKey);
    ASSERT_TRUE(rightAlt.down());
    ASSERT_TRUE(waitFor(30, [&] { return home->logged("Audio capture active"); })) << diagnostics();
    ASSERT_TRUE(speak(speech)) << "the speech did not play";
  }
  ASSERT_TRUE(home->waitWhileWorking([&] { return home->logged("TextInserter: Ctrl+V sent through XTest"); }))
      << "no paste was sent" << diagnostics();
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
