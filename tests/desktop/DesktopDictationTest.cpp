#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/WavFile.h"
#include "platform/WordErrorRate.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/sim/SimDesktop.h"

// A whole dictation on a real X server with nobody at the keyboard: the
// program hears speech on a private sound server while the test holds the
// right Alt key, and pastes what it heard into a window of the test's own.
// The key is pressed by its place on the keyboard, under a US layout and
// under layouts that make it AltGr.

namespace vk::testsupport {
namespace {

class DesktopDictationTest : public ProgramOnTheDesktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(DesktopDictationTest, HeldRightAltPutsTheSpokenSentenceIntoTheFocusedWindow) {
  const std::string display = *testDisplay();
  // Set before the program starts, as the user's session has it.
  KeyboardLayout layout(GetParam());
  ASSERT_TRUE(layout.ok()) << "setxkbmap failed";
  const fs::path history = home->support / "sessions.json";
  const fs::path field = home->root / "field.txt";
  ASSERT_TRUE(writeDictationSettings());
  const std::string sentence = "we can review the budget together next week";
  auto speechBuffer = spokenSentence(sentence);
  ASSERT_TRUE(speechBuffer) << "flite could not speak";

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  const std::string copiedBefore = "copied before the dictation \xe2\x80\x94 caf\xc3\xa9";
  testsupport::ClipboardOwner userClipboard(display, {{"UTF8_STRING", copiedBefore}, {"text/plain;charset=utf-8", copiedBefore}});
  ASSERT_TRUE(userClipboard.owned());

  ASSERT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
  auto logged = [&](const char* line) { return home->logged(line); };
  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  // The default engine runs both recognisers once the analyzer is warm.
  ASSERT_TRUE(waitFor(30, [&] { return logged("Pre-warm complete: "); })) << diagnostics();

  ASSERT_TRUE(keyMonitorListens()) << diagnostics();
  HeldKey rightAlt(*x, rightAltKey);
  ASSERT_TRUE(rightAlt.down());
  ASSERT_TRUE(waitFor(10, [&] { return logged("Audio capture active"); })) << diagnostics();
  ASSERT_TRUE(speak(speechBuffer)) << "the speech did not play";
  // The decision is made only between two texts. On a slow machine the
  // classic recogniser may still be loading when the sentence ends, and the
  // primary's text is then pasted alone, so hold on until it has heard words.
  const std::regex classicHeard("DUAL_RESULT_EVENT_CLASSIC [^\n]*textChars=[1-9]");
  ASSERT_TRUE(home->waitWhileWorking([&] { return std::regex_search(fileText(home->logFile()), classicHeard); }))
      << "the classic recogniser heard nothing" << diagnostics();
  // Then let go, as a person does: the program's own tail takes in what the
  // sink's monitor still holds.
  rightAlt.release();

  ASSERT_TRUE(home->waitWhileWorking([&] { return !fileText(field).empty(); }))
      << "nothing arrived in the field" << diagnostics();
  // The history's record and the field agree once the whole text is in.
  std::optional<std::string> recorded;
  EXPECT_TRUE(waitFor(5, [&] { return (recorded = lastPastedText(history)) == fileText(field); }))
      << "the history's last record: " << recorded.value_or("none") << "\nthe field: " << fileText(field);
  const std::string heard = fileText(field);
  // Each recogniser misses a word or two of this synthetic voice now and then
  // ("read you" for "review"); the words arriving is what this test checks.
  EXPECT_LE(wordErrorRate(spokenWords(sentence), spokenWords(heard)), 0.4) << heard << diagnostics();

  // The debug log shows what each recogniser heard and which text the decision kept.
  EXPECT_TRUE(logged("DUAL_START_END session=1 attempt=1 startOK=true")) << diagnostics();
  EXPECT_TRUE(logged("Dual: secondary engine = classic recogniser")) << diagnostics();
  EXPECT_TRUE(logged("Dual FINAL | Primary: '")) << diagnostics();
  // On a busy machine the classic recogniser, which gives way to the primary,
  // may be too far behind to be waited for, or its final may not come within
  // the bounded wait: its final then goes only in the record.
  if (!logged("Dual: the primary's final decides without the classic final") &&
      !logged("after the primary's final; deciding without waiting longer")) {
    EXPECT_TRUE(logged("Dual decision: useClassic=")) << diagnostics();
    EXPECT_TRUE(logged("DUAL_DECISION_TRACE selectedPrimary=")) << diagnostics();
  }

  std::optional<std::string> clipboardNow;
  EXPECT_TRUE(waitFor(5, [&] { return (clipboardNow = testsupport::clipboardData(display, "UTF8_STRING")) == copiedBefore; }))
      << "the clipboard holds " << clipboardNow.value_or("nothing");

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

// The key goes down again a moment after the release, while the first
// dictation is still ending: its text still reaches the field ahead of the
// second's, or the history with a line saying why, never nowhere. Four
// tries in one run of the program, as a user dictates on; in the last the
// second dictation is a short one, let go as soon as it is said, which may
// finish before the first: the first one's finals still count.
class DesktopSecondPressTest : public ProgramOnTheDesktop {};

TEST_F(DesktopSecondPressTest, APressRightAfterTheReleaseKeepsTheFirstDictation) {
  const std::string display = *testDisplay();
  const fs::path history = home->support / "sessions.json";
  const fs::path field = home->root / "field.txt";
  ASSERT_TRUE(writeDictationSettings());
  const std::string sentences[] = {"we can review the budget together next week",
                                   "please send the report to the team", "thank you"};
  auto firstSpeech = spokenSentence(sentences[0]);
  auto secondSpeech = spokenSentence(sentences[1]);
  auto shortSpeech = spokenSentence(sentences[2]);
  ASSERT_TRUE(firstSpeech && secondSpeech && shortSpeech) << "flite could not speak";

  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  ASSERT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(launchProgram()) << diagnostics();
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("Pre-warm complete: "); })) << diagnostics();
  ASSERT_TRUE(keyMonitorListens()) << diagnostics();

  auto sessionsStarted = [&] { return occurrences(fileText(home->logFile()), "listening started"); };
  // The classic recogniser has heard words of that session: the decision has two texts.
  auto heard = [&](size_t session) {
    const std::regex line("DUAL_RESULT_EVENT_CLASSIC session=" + std::to_string(session) + " [^\n]*textChars=[1-9]");
    return home->waitWhileWorking([&] { return std::regex_search(fileText(home->logFile()), line); });
  };
  const int tries = 4;
  int inserted = 0, kept = 0;
  for (int t = 0; t < tries; ++t) {
    SCOPED_TRACE("try " + std::to_string(t + 1));
    const size_t first = 2 * t + 1, second = first + 1;
    // What earlier tries left in the field; this try's texts come after it.
    const size_t fieldBefore = fileText(field).size();
    // A first text the second session's start caught on its way into the
    // field is kept in the history with this line.
    auto keptLines = [&] {
      return occurrences(fileText(home->logFile()), "kept in the session history, not in the field");
    };
    const size_t keptBefore = keptLines();
    HeldKey rightAlt(*x, rightAltKey);
    ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == first; })) << diagnostics();
    ASSERT_TRUE(speak(firstSpeech)) << "the speech did not play";
    ASSERT_TRUE(heard(first)) << diagnostics();
    // Down again 0.1 s after the release, well inside the 0.3 s tail.
    rightAlt.pressAgainAfter(0.1);
    ASSERT_TRUE(waitFor(10, [&] { return sessionsStarted() == second; })) << diagnostics();
    // The short one is let go as soon as it is said, as a user does.
    const bool shortSecond = t == tries - 1;
    ASSERT_TRUE(speak(shortSecond ? shortSpeech : secondSpeech)) << "the speech did not play";
    if (!shortSecond) {
      ASSERT_TRUE(heard(second)) << diagnostics();
    }
    rightAlt.release();

    std::vector<std::string> recorded;
    ASSERT_TRUE(home->waitWhileWorking([&] { return (recorded = pastedTexts(history)).size() >= second; }))
        << recorded.size() << " records in the history" << diagnostics();
    const std::string& firstText = recorded[first - 1];
    const std::string& secondText = recorded[second - 1];
    // Under load the decoders miss a word or two; that the first text is there is what counts.
    EXPECT_LE(wordErrorRate(spokenWords(sentences[0]), spokenWords(firstText)), 0.5) << firstText;
    std::cout << "try " << t + 1 << ": " << firstText << " | " << secondText << "\n";
    // A final of the first dictation that came after the second's finalisation still counts.
    const std::string ignored = "Late final of session " + std::to_string(first) + " ignored";
    EXPECT_FALSE(home->logged(ignored.c_str())) << diagnostics();
    ASSERT_FALSE(secondText.empty());
    // The second dictation is the last text in the field; the first stands before it.
    std::string inField;
    waitFor(5, [&] { return (inField = fileText(field)).find(secondText) != std::string::npos; });
    const size_t secondAt = inField.rfind(secondText);
    ASSERT_NE(secondAt, std::string::npos) << "the field: " << inField << diagnostics();
    const size_t firstAt = inField.rfind(firstText, secondAt);
    if (firstAt != std::string::npos && firstAt >= fieldBefore && firstAt + firstText.size() <= secondAt) {
      ++inserted;
    } else if (home->logged(("finalizePaste: session " + std::to_string(first) + " not inserted: ").c_str()) ||
               keptLines() > keptBefore) {
      ++kept;
    } else {
      ADD_FAILURE() << "the first dictation is neither in the field nor kept with a reason; the field: " << inField
                    << diagnostics();
    }
  }
  std::cout << "first dictations inserted " << inserted << ", kept in the history only " << kept << ", of " << tries
            << "\n";

  const auto end = app->stop(10);
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << describeEnd(*end) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(KeyboardLayouts, DesktopDictationTest, ::testing::Values("us", "de", "fr"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vk::testsupport
