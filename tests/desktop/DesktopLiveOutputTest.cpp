#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/WavFile.h"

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
    auto x = X11Connection::open(*testDisplay());
    if (!x) {
      ADD_FAILURE() << "no X connection";
      return std::nullopt;
    }
    std::optional<Window> window;
    if (!waitFor(60, [&] { return (window = windowOf(*x, pid)).has_value() && fieldText() == before; }) ||
        !focusWindow(*x, *window)) {
      ADD_FAILURE() << "the window did not show" << more();
      return std::nullopt;
    }
    auto speech = spokenSentence("we can review the budget together next week");
    if (!speech) {
      ADD_FAILURE() << "flite could not speak";
      return std::nullopt;
    }
    auto diagnostics = [&] { return home->diagnostics() + more(); };
    if (!launchProgram() || !keyMonitorListens()) {
      ADD_FAILURE() << "the program did not start" << diagnostics();
      return std::nullopt;
    }
    HeldKey rightAlt(*x, XK_Alt_R);
    if (!rightAlt.down() || !waitFor(10, [&] { return home->logged("Audio capture active"); })) {
      ADD_FAILURE() << "no capture" << diagnostics();
      return std::nullopt;
    }
    if (!speak(speech)) ADD_FAILURE() << "the speech did not play";
    // A busy machine decodes behind the speech: the key stays down until a
    // typed draft has been swapped for a newer one, as a speaker's would.
    if (!before.empty()) home->waitWhileWorking([&] { return draftSwapped(); }, 10, 30);
    rightAlt.release();
    return recordedTextIn(fieldText, more);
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
