#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/Environment.h"
#include "platform/WavFile.h"
#include "platform/linux/IBusInputSources.h"
#include "platform/linux/PulseSoundOutput.h"

// A dictation with Live Output on into a GTK entry that types through IBus:
// our input method shows the words as pre-edit text while they are spoken
// and commits the final text when the key is let go.

namespace vk::testsupport {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

bool hasLetters(const std::string& text) {
  for (unsigned char c : text) {
    if (std::isalpha(c)) return true;
  }
  return false;
}

using DesktopInputMethodTest = ProgramOnTheDesktop;

TEST_F(DesktopInputMethodTest, LiveWordsArePreeditTextAndTheFinalTextIsCommittedOnce) {
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  // The entry, the program and its input method find this IBus.
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  ScopedVariable gtkModule("GTK_IM_MODULE", "ibus");
  const fs::path preedits = home->root / "preedit.log", entryText = home->root / "entry.txt";
  const fs::path history = home->support / "sessions.json";
  ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
  const std::string sentence = "we can review the budget together next week";
  auto speechBuffer = spokenSentence(sentence);
  ASSERT_TRUE(speechBuffer) << "flite could not speak";

  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  ChildProcess entry({"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, preedits.string(), entryText.string()},
                     home->root / "entry.out");
  std::optional<Window> window;
  ASSERT_TRUE(waitFor(20, [&] { return (window = windowOf(*x, entry.pid())).has_value(); }))
      << "the entry did not show: " << fileText(home->root / "entry.out");
  ASSERT_TRUE(focusWindow(*x, *window));
  auto diagnostics = [&] {
    return home->diagnostics() + "\n--- pre-edit texts\n" + fileText(preedits) + "\n--- entry\n" +
           fileText(home->root / "entry.out");
  };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(waitFor(20, [&] { return home->logged("InputMethodInstaller: launched input method process"); }))
      << diagnostics();

  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  HeldKey rightAlt(*x, XK_Alt_R);
  ASSERT_TRUE(rightAlt.down());
  ASSERT_TRUE(waitFor(10, [&] { return home->logged("Audio capture active"); })) << diagnostics();
  linux_backend::PulseSoundOutput speaker(sound.address());
  speaker.start();
  std::atomic<bool> spoken{false};
  speaker.play(speechBuffer, 1.0f, [&spoken] { spoken = true; });
  ASSERT_TRUE(waitFor(20, [&] { return spoken.load(); })) << "the speech did not play";
  // Words show in the entry while the key is held, as soon as the decoder has
  // worked through them (a busy machine leaves it behind the speech).
  EXPECT_TRUE(home->waitWhileWorking([&] {
    for (const auto& line : lines(fileText(preedits))) {
      if (hasLetters(line)) return true;
    }
    return false;
  })) << "no words as pre-edit text while the key was held" << diagnostics();
  EXPECT_EQ(fileText(entryText), "") << "nothing is committed before the key is let go";
  rightAlt.release();

  std::optional<std::string> recorded;
  ASSERT_TRUE(home->waitWhileWorking([&] {
    recorded = lastPastedText(history);
    return recorded && !recorded->empty() && fileText(entryText) == *recorded;
  })) << "the history's last record: " << recorded.value_or("none") << "\nthe entry: " << fileText(entryText)
      << diagnostics();
  // The input method took the session and showed its drafts, so the final
  // text came as its commit, not as a paste.
  EXPECT_TRUE(home->logged("selected native draft mode")) << diagnostics();
  EXPECT_TRUE(home->logged(" activated=true applied=true")) << diagnostics();
  // The pre-edit text is gone once the text is in.
  EXPECT_TRUE(waitFor(5, [&] {
    auto all = lines(fileText(preedits));
    return !all.empty() && all.back().empty();
  })) << fileText(preedits);
  // Nothing arrives after the commit: the entry holds the final text once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fileText(entryText), *recorded);
  // Our input method gives the keyboard back a moment after its commit.
  linux_backend::IBusInputSources sources(std::make_shared<MapEnvironment>(), ibus.address());
  std::optional<std::string> current;
  EXPECT_TRUE(waitFor(5, [&] {
    current = sources.current();
    return current && *current != "com.vantrelkesto.inputmethod.VantrelKestoIM.markedText";
  })) << "the current input source: " << current.value_or("none") << diagnostics();

  // Its input method ends with it.
  const std::vector<pid_t> children = inputMethodChildrenOf(app->pid());
  EXPECT_FALSE(children.empty()) << "the input method is not the program's child" << diagnostics();
  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
  for (pid_t child : children) {
    auto state = processState(child);
    EXPECT_FALSE(state) << "input method " << child << " is still there, state " << (state ? state->first : '?')
                        << diagnostics();
  }
}

}  // namespace
}  // namespace vk::testsupport
