#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// Some words of the dictation showed in the entry as pre-edit text.
bool wordsShownAsPreedit(const fs::path& preedits) {
  for (const auto& line : lines(fileText(preedits))) {
    if (hasLetters(line)) return true;
  }
  return false;
}

// A GTK entry that types through IBus, shown and given the focus: it writes
// each pre-edit text to `preedits` and its text to `entryText`. None, with a
// failure, when it never showed.
std::unique_ptr<ChildProcess> focusedGtkEntry(X11Connection& x, const fs::path& root, const fs::path& preedits,
                                              const fs::path& entryText) {
  auto entry = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, preedits.string(), entryText.string()},
      root / "entry.out");
  std::optional<Window> window;
  if (!waitFor(60, [&] { return (window = windowOf(x, entry->pid())).has_value(); }) || !focusWindow(x, *window)) {
    ADD_FAILURE() << "the entry did not show: " << fileText(root / "entry.out");
    return nullptr;
  }
  return entry;
}

class DesktopInputMethodTest : public ProgramOnTheDesktop {
 protected:
  // Starts the program with its input method, holds Right Alt and says the
  // sentence in `speech`, until its words show as pre-edit text in the entry;
  // the key held, for the caller to let go. None, with a failure, on the way.
  std::unique_ptr<HeldKey> dictateUntilPreeditShows(X11Connection& x, const std::shared_ptr<PCMBuffer>& speech,
                                                    const fs::path& preedits,
                                                    const std::function<std::string()>& diagnostics) {
    if (!launchProgram() ||
        !waitFor(20, [&] { return home->logged("InputMethodInstaller: launched input method process"); }) ||
        !keyMonitorListens()) {
      ADD_FAILURE() << "the program did not start listening" << diagnostics();
      return nullptr;
    }
    auto rightAlt = std::make_unique<HeldKey>(x, XK_Alt_R);
    if (!rightAlt->down() || !waitFor(10, [&] { return home->logged("Audio capture active"); }) || !speak(speech)) {
      ADD_FAILURE() << "no capture, or the speech did not play" << diagnostics();
      return nullptr;
    }
    // As soon as the decoder has worked through them (a busy machine leaves
    // it behind the speech).
    if (!home->waitWhileWorking([&] { return wordsShownAsPreedit(preedits); })) {
      ADD_FAILURE() << "no words as pre-edit text while the key was held" << diagnostics();
      return nullptr;
    }
    return rightAlt;
  }
};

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
  auto entry = focusedGtkEntry(*x, home->root, preedits, entryText);
  ASSERT_TRUE(entry);
  auto diagnostics = [&] {
    return home->diagnostics() + "\n--- pre-edit texts\n" + fileText(preedits) + "\n--- entry\n" +
           fileText(home->root / "entry.out");
  };
  // Words show in the entry while the key is held.
  auto rightAlt = dictateUntilPreeditShows(*x, speechBuffer, preedits, diagnostics);
  ASSERT_TRUE(rightAlt);
  EXPECT_EQ(fileText(entryText), "") << "nothing is committed before the key is let go";
  rightAlt->release();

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

// The trigger pressed again 0.2 s after the first dictation's release: the
// second dictation starts, and shows its pre-edit text, before the first one's
// text is decided (most of the time: three tries in one run of the program).
// IBus takes a commit while a pre-edit text shows, at the caret ahead of it:
// the first text goes in there, then the second in place of its pre-edit,
// each once, in the order they were spoken.
TEST_F(DesktopInputMethodTest, TwoDictationsInARowGoInFirstThenSecondEachOnce) {
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  ScopedVariable gtkModule("GTK_IM_MODULE", "ibus");
  const fs::path preedits = home->root / "preedit.log", entryText = home->root / "entry.txt";
  const fs::path history = home->support / "sessions.json";
  ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
  auto first = spokenSentence("the meeting starts at nine");
  auto second = spokenSentence("we can review the budget together next week");
  ASSERT_TRUE(first && second) << "flite could not speak";

  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  auto entry = focusedGtkEntry(*x, home->root, preedits, entryText);
  ASSERT_TRUE(entry);
  auto diagnostics = [&] {
    return home->diagnostics() + "\n--- pre-edit texts\n" + fileText(preedits) + "\n--- entry\n" +
           fileText(home->root / "entry.out");
  };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(waitFor(20, [&] { return home->logged("InputMethodInstaller: launched input method process"); }))
      << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  auto sessionsStarted = [&] { return occurrences(fileText(home->logFile()), "listening started"); };
  // The newest pre-edit text has words, and it is newer than the first `after` ones.
  auto wordsShownAfter = [&](size_t after) {
    auto all = lines(fileText(preedits));
    return all.size() > after && hasLetters(all.back());
  };
  for (size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE("try " + std::to_string(t + 1));
    const std::string before = fileText(entryText);
    HeldKey rightAlt(*x, XK_Alt_R);
    ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == 2 * t + 1; })) << diagnostics();
    const size_t preeditsBefore = lines(fileText(preedits)).size();
    ASSERT_TRUE(speak(first)) << "the speech did not play";
    ASSERT_TRUE(home->waitWhileWorking([&] { return wordsShownAfter(preeditsBefore); })) << diagnostics();
    const size_t preeditsOfTheFirst = lines(fileText(preedits)).size();
    rightAlt.pressAgainAfter(0.2);
    ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == 2 * t + 2; })) << diagnostics();
    ASSERT_TRUE(speak(second)) << "the speech did not play";
    EXPECT_TRUE(home->waitWhileWorking([&] { return wordsShownAfter(preeditsOfTheFirst); })) << diagnostics();
    rightAlt.release();

    std::vector<std::string> texts;
    std::string added;
    auto bothInOrder = [&] {
      texts = pastedTexts(history);
      const std::string now = fileText(entryText);
      added = now.rfind(before, 0) == 0 ? now.substr(before.size()) : "(changed before) " + now;
      if (texts.size() != 2 * t + 2 || texts[2 * t].empty() || texts[2 * t + 1].empty()) return false;
      const std::string both = texts[2 * t] + " " + texts[2 * t + 1];
      return added == both || added == " " + both;
    };
    EXPECT_TRUE(home->waitWhileWorking(bothInOrder))
        << "the history: " << testing::PrintToString(texts) << "\nadded to the entry: " << added << diagnostics();
    // Nothing arrives after the commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(bothInOrder()) << "added to the entry: " << added;
  }
  EXPECT_FALSE(home->logged("not inserted:")) << diagnostics();
  EXPECT_FALSE(home->logged("kept the skipped text in the session history")) << diagnostics();

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

// IBus ends while our pre-edit text shows in a GTK entry, killed as a crash
// would end it, and our input method ends with its connection to it; or a new
// IBus starts at once in its place. The pre-edit went with them: the
// dictation goes into the entry all the same, once.
class DesktopInputMethodGoneTest : public DesktopInputMethodTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopInputMethodGoneTest, IBusEndingUnderThePreeditTextLosesNoDictation) {
  const bool restarts = GetParam();
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  ScopedVariable gtkModule("GTK_IM_MODULE", "ibus");
  const fs::path preedits = home->root / "preedit.log", entryText = home->root / "entry.txt";
  ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
  auto speech = spokenSentence("we can review the budget together next week");
  ASSERT_TRUE(speech) << "flite could not speak";

  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);
  auto entry = focusedGtkEntry(*x, home->root, preedits, entryText);
  ASSERT_TRUE(entry);
  auto windows = [&] {
    return "\n--- pre-edit texts\n" + fileText(preedits) + "\n--- entry\n" + fileText(home->root / "entry.out");
  };
  auto diagnostics = [&] { return home->diagnostics() + windows(); };
  auto rightAlt = dictateUntilPreeditShows(*x, speech, preedits, diagnostics);
  ASSERT_TRUE(rightAlt);
  const std::vector<pid_t> inputMethods = inputMethodChildrenOf(app->pid());
  ASSERT_FALSE(inputMethods.empty()) << diagnostics();
  if (restarts) {
    ASSERT_TRUE(ibus.restart());
  } else {
    ibus.kill();
  }
  // Our input method ends with its connection to IBus.
  ASSERT_TRUE(waitFor(10, [&] {
    for (pid_t child : inputMethods) {
      auto state = processState(child);
      if (state && state->first != 'Z') return false;
    }
    return true;
  })) << diagnostics();
  rightAlt->release();

  auto recorded = recordedTextIn([&] { return fileText(entryText); }, windows);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(fileText(entryText), *recorded) << "the dictation goes in once" << diagnostics();
  EXPECT_FALSE(home->logged("taken as committed")) << diagnostics();

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(KilledOrRestarted, DesktopInputMethodGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("RestartedAtOnce") : std::string("Killed");
                         });

// A Tk text that writes its whole text to <file> after every change, and
// its window to <file>.window (Tk sets no _NET_WM_PID).
constexpr const char* tkText = R"(set path [lindex $argv 0]
text .t -width 60 -height 5
pack .t
focus .t
update
set out [open $path.window w]
puts -nonewline $out [winfo id .]
close $out
proc save {} {
  set out [open $::path.tmp w]
  fconfigure $out -encoding utf-8
  puts -nonewline $out [.t get 1.0 {end - 1 chars}]
  close $out
  file rename -force $::path.tmp $::path
  .t edit modified 0
}
bind .t <<Modified>> {if {[.t edit modified]} save}
save
)";

// The top-level window `window` is part of: Tk's own window sits in a
// wrapper that holds the title and takes the focus.
std::optional<Window> topLevelOf(X11Connection& x, Window window) {
  for (int depth = 0; depth < 8; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    const bool ok = XQueryTree(x.display(), window, &root, &parent, &children, &count);
    if (children) XFree(children);
    if (!ok) return std::nullopt;
    if (parent == root) return window;
    window = parent;
  }
  return std::nullopt;
}

// IBus runs and the program types through it, but Tk and xterm started
// without XMODIFIERS have no IBus input context: IBus gives the focus to its
// stand-in context, which drops whatever our input method sends. Their
// dictations go in as without IBus, once; a GTK entry that types through
// IBus still gets the pre-edit drafts and the commit, in the same run.
TEST_F(DesktopInputMethodTest, WindowsWithoutAnInputContextGetTheFinalTextOnce) {
  if (!fs::exists("/usr/bin/wish") || !fs::exists("/usr/bin/xterm")) GTEST_SKIP() << "wish or xterm is not installed";
  PrivateIBus ibus;
  if (!ibus.started()) GTEST_SKIP() << "ibus-daemon could not be started here";
  ScopedVariable ibusAddress("IBUS_ADDRESS", ibus.address());
  ASSERT_TRUE(writeDictationSettings(R"(, "speechRecognizer.liveOutputEnabled": true)"));
  const fs::path tkFile = home->root / "tk.txt", received = home->root / "received.txt";
  const fs::path preedits = home->root / "preedit.log", entryText = home->root / "entry.txt";
  std::ofstream(home->root / "text.tcl") << tkText;
  auto x = X11Connection::open(*testDisplay());
  ASSERT_TRUE(x);

  std::unique_ptr<ChildProcess> tk, terminal, entry;
  {
    ScopedVariable noModifiers("XMODIFIERS", std::nullopt);
    ScopedVariable noGtkModule("GTK_IM_MODULE", std::nullopt);
    ScopedVariable noQtModule("QT_IM_MODULE", std::nullopt);
    tk = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/wish", (home->root / "text.tcl").string(), tkFile.string()},
        home->root / "tk.out");
    terminal = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/xterm", "-T", "Vantrel Kesto xterm", "-e", "/bin/sh", "-c",
                                 "stty raw -echo; exec cat > '" + received.string() + "'"},
        home->root / "xterm.out");
    // The control: a GTK entry that types through IBus.
    ScopedVariable gtkModule("GTK_IM_MODULE", "ibus");
    entry = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", VK_GTK_ENTRY_SCRIPT, preedits.string(), entryText.string()},
        home->root / "entry.out");
  }
  auto windows = [&] {
    return "\n--- tk\n" + fileText(home->root / "tk.out") + "\n--- xterm\n" + fileText(home->root / "xterm.out") +
           "\n--- pre-edit texts\n" + fileText(preedits) + "\n--- entry\n" + fileText(home->root / "entry.out");
  };
  auto diagnostics = [&] { return home->diagnostics() + windows(); };
  std::optional<Window> tkWindow, terminalWindow, entryWindow;
  ASSERT_TRUE(waitFor(60, [&] {
    const std::string tkOwn = fileText(tkFile.string() + ".window");
    if (!tkOwn.empty()) tkWindow = topLevelOf(*x, std::stoul(tkOwn, nullptr, 16));
    terminalWindow = windowOf(*x, terminal->pid());
    entryWindow = windowOf(*x, entry->pid());
    return tkWindow && terminalWindow && entryWindow && fs::exists(tkFile);
  })) << "the windows did not show" << diagnostics();

  // The program and its input method use IBus, as `im-config -n ibus` sets it up.
  ScopedVariable modifiers("XMODIFIERS", "@im=ibus");
  ScopedVariable gtkModule("GTK_IM_MODULE", "ibus");
  ScopedVariable qtModule("QT_IM_MODULE", "ibus");
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  ASSERT_TRUE(waitFor(20, [&] { return home->logged("InputMethodInstaller: launched input method process"); }))
      << diagnostics();
  // Dictates a sentence into `window`, whose field `fieldText` reads, with
  // Right Alt held; the text the program recorded, once the field holds it.
  auto dictate = [&](Window window, const std::string& sentence, const std::function<std::string()>& fieldText,
                     const std::function<void()>& whileHeld) -> std::optional<std::string> {
    auto speech = spokenSentence(sentence);
    if (!speech || !focusWindow(*x, window)) {
      ADD_FAILURE() << "no speech or no focus";
      return std::nullopt;
    }
    const size_t captures = occurrences(fileText(home->logFile()), "Audio capture active");
    HeldKey rightAlt(*x, XK_Alt_R);
    if (!rightAlt.down() ||
        !waitFor(10, [&] { return occurrences(fileText(home->logFile()), "Audio capture active") > captures; })) {
      ADD_FAILURE() << "no capture" << diagnostics();
      return std::nullopt;
    }
    if (!speak(speech)) ADD_FAILURE() << "the speech did not play";
    if (whileHeld) whileHeld();
    rightAlt.release();
    // Each field is empty before: the last record is this dictation's once the field holds it.
    return recordedTextIn(fieldText, windows);
  };

  const std::string sentence = "we can review the budget together next week";
  auto intoTk = dictate(*tkWindow, sentence, [&] { return fileText(tkFile); }, nullptr);
  ASSERT_TRUE(intoTk);
  EXPECT_EQ(fileText(tkFile), *intoTk) << diagnostics();

  auto intoTerminal = dictate(*terminalWindow, sentence, [&] { return fileText(received); }, nullptr);
  ASSERT_TRUE(intoTerminal);
  const std::string bytes = fileText(received);
  EXPECT_EQ(bytes, *intoTerminal) << diagnostics();
  for (unsigned char c : bytes) EXPECT_GE(c, 0x20) << "control byte " << static_cast<int>(c) << " reached the terminal";
  EXPECT_EQ(occurrences(fileText(home->logFile()), "no input context has the focus session="), 2u) << diagnostics();
  EXPECT_FALSE(home->logged(" activated=true applied=true")) << "a commit went to IBus's stand-in context"
                                                             << diagnostics();

  auto intoEntry = dictate(*entryWindow, sentence, [&] { return fileText(entryText); }, [&] {
    EXPECT_TRUE(home->waitWhileWorking([&] { return wordsShownAsPreedit(preedits); }))
        << "no words as pre-edit text while the key was held" << diagnostics();
  });
  ASSERT_TRUE(intoEntry);
  EXPECT_EQ(fileText(entryText), *intoEntry) << diagnostics();
  EXPECT_TRUE(home->logged(" activated=true applied=true")) << diagnostics();
  EXPECT_EQ(fileText(tkFile), *intoTk) << "nothing more reached the other windows";
  EXPECT_EQ(fileText(received), *intoTerminal);

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
