/*
 * Drives a detector that watches the pasteboard after text was inserted and reports which words
 * the user changed before copying it again. startMonitoring opens a run that looks at the
 * pasteboard every two simulated seconds; a new copy is compared word by word with the inserted
 * text, and usable differences go to the one registered handler as a list of corrections, which
 * ends the run. A copy without usable differences leaves the run open until its thirtieth tick.
 * The tests place copies between ticks by advancing the simulated clock, and read the outcome from
 * the recorded reports and log lines.
 */
#include "textprocessing/CorrectionDetector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/LogCapture.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimPasteboard.h"

namespace vk {
namespace {

using ::testing::ElementsAre;

class CorrectionDetectorTest : public ::testing::Test {
 protected:
  CorrectionDetectorTest() {
    reporting = detector->onCorrectionsFound([this](const std::vector<Correction>& found) { reports.push_back(found); });
  }

  // The user edits the inserted text and copies it `secondsLater` after the start.
  void copyAfter(double secondsLater, const std::string& text) {
    // The clock moves first, so ticks that fall within the wait still see the old pasteboard; the
    // copy is met by the next tick after it.
    desktop.time->advance(secondsLater);
    pasteboard->setString(text);
  }
  std::vector<std::pair<std::string, std::string>> reportedPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& report : reports)
      for (const auto& c : report) pairs.emplace_back(c.original, c.corrected);
    return pairs;
  }

  // Members are built in the order they stand: the desktop first, since the log capture and the
  // detector use it. They are destroyed in reverse, so the handle in `reporting` goes before the
  // detector and before the list its handler writes to.
  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  std::shared_ptr<sim::SimPasteboard> pasteboard = std::make_shared<sim::SimPasteboard>();
  std::shared_ptr<CorrectionDetector> detector =
      std::make_shared<CorrectionDetector>(desktop.time, pasteboard, desktop.time);
  std::vector<std::vector<Correction>> reports;
  Subscription reporting;
};

struct DetectionCase {
  const char* name;
  const char* inserted;
  const char* copied;
  std::vector<std::pair<std::string, std::string>> expected;  // original → corrected
  const char* logLine;                                        // a line the comparison must write, if any
};

// Words are numbered from 1 and distinct, so the overlap can be counted by hand: numberedWords(3,
// {{2, "a"}}) gives "w1x a w3x".
std::string numberedWords(int count, const std::map<int, std::string>& replaced = {}) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (!text.empty()) text += ' ';
    auto it = replaced.find(i);
    text += it != replaced.end() ? it->second : "w" + std::to_string(i) + "x";
  }
  return text;
}

TEST_F(CorrectionDetectorTest, ComparesTheCopiedTextWithTheInsertedOne) {
  // 20 distinct words with 7 of them replaced share 13/20 = 0.65 words; with 8, 0.60.
  const std::string twenty = numberedWords(20);
  // Replacing every other word keeps the seven changes apart. Six of the new words have two
  // characters, too short to be reported, which leaves w13x to Zyxel as the expected pair.
  const std::string sevenReplaced =
      numberedWords(20, {{1, "a1"}, {3, "a3"}, {5, "a5"}, {7, "a7"}, {9, "a9"}, {11, "b1"}, {13, "Zyxel"}});
  const std::string eightReplaced = numberedWords(
      20, {{1, "a1"}, {3, "a3"}, {5, "a5"}, {7, "a7"}, {9, "a9"}, {11, "b1"}, {13, "Zyxel"}, {15, "b5"}});
  // 16 words of which four in a row become one: too long a run to be one correction.
  const std::string sixteen = numberedWords(16);
  // Words 5 to 8 give way to one. The lengths 16 and 13 differ by 3/16 = 0.19, under the 0.25
  // limit, and 12 words are shared, at least 12/16 = 0.75, over the 0.65 threshold; so the length
  // of the run alone is what rules the correction out.
  const std::string fourIntoOne = "w1x w2x w3x w4x Mergedword w9x w10x w11x w12x w13x w14x w15x w16x";

  // The drift is the difference in word count over the inserted count: from 4 words to 6 it is 2/4
  // = 0.50, to 5 it is 1/4 = 0.25, which still passes. When two words become one, the pair names
  // the first replaced word, so "jon smith" to "Jonsmith" is reported as jon to Jonsmith. A word
  // that was only added has an empty original.
  const DetectionCase cases[] = {
      {"fourth of six words replaced", "we deploy with docker every morning", "we deploy with Kubernetes every morning",
       {{"docker", "Kubernetes"}}, nullptr},
      {"letter case only", "hello big world", "Hello Big World", {}, nullptr},
      {"surrounding blanks only", "keep this text", "  keep this text \n", {}, nullptr},
      {"two words into one", "please ask jon smith about it today", "please ask Jonsmith about it today",
       {{"jon", "Jonsmith"}}, nullptr},
      {"corrected word of two characters", "send the file to bobby now", "send the file to Bo now", {}, nullptr},
      {"common word", "turn left at the corner please", "turn right at the corner please", {},
       "CorrectionDetector: skipping common word 'right'"},
      {"common word in capitals", "turn left at the corner please", "turn RIGHT at the corner please", {},
       "CorrectionDetector: skipping common word 'RIGHT'"},
      {"drift above the limit", "alpha beta gamma delta", "alpha beta gamma delta epsilon zeta", {},
       "CorrectionDetector: word count drift 0.50 exceeds max 0.25, skipping"},
      {"drift exactly at the limit, a word only added", "alpha beta gamma delta", "alpha beta Kubernetes gamma delta",
       {{"", "Kubernetes"}}, nullptr},
      {"overlap below the threshold", "one two three four", "five six seven four", {},
       "CorrectionDetector: overlap 0.25 below threshold 0.65, skipping"},
      {"overlap exactly at the threshold", twenty.c_str(), sevenReplaced.c_str(), {{"w13x", "Zyxel"}}, nullptr},
      {"overlap just below the threshold", twenty.c_str(), eightReplaced.c_str(), {},
       "CorrectionDetector: overlap 0.60 below threshold 0.65, skipping"},
      {"run of four replaced words", sixteen.c_str(), fourIntoOne.c_str(), {}, nullptr},
      {"words only deleted", "send it to the team today", "send it to team today", {}, nullptr},
      {"punctuation only", "see you at noon.", "see you at noon!", {}, nullptr},
      {"punctuation trimmed, hyphen kept", "meet dana tomorrow at ten", "meet \"Dana-Lee,\" tomorrow at ten",
       {{"dana", "Dana-Lee"}}, nullptr},
      {"version number and snake case", "bump version two then rename myvar", "bump version 2.5.1 then rename my_var",
       {{"two", "2.5.1"}, {"myvar", "my_var"}}, nullptr},
      {"apostrophe inside the word", "call me at noon sharp", "call me at o'clock sharp", {}, nullptr},
      {"letters beyond ASCII", "we met at the cafe", "we met at the café", {{"cafe", "café"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    logs.clear();
    detector->startMonitoring(c.inserted, "com.example.notes");
    copyAfter(1, c.copied);
    desktop.time->advance(1);  // first tick
    EXPECT_EQ(reportedPairs(), c.expected);
    if (c.logLine) {
      EXPECT_TRUE(logs.contains(c.logLine)) << ::testing::PrintToString(logs.lines());
    } else if (c.expected.empty()) {
      EXPECT_EQ(logs.lines().size(), 1u) << "only the start line: " << ::testing::PrintToString(logs.lines());
    }
    EXPECT_EQ(detector->isMonitoring(), c.expected.empty()) << "a run ends with its report";
    detector->stopMonitoring();
  }
}

TEST_F(CorrectionDetectorTest, ReportsOnceWithTheBundleAndTheTimeOfDiscovery) {
  detector->startMonitoring("we deploy with docker every morning", "com.example.editor");
  EXPECT_TRUE(logs.contains(
      "CorrectionDetector: monitoring started for 'we deploy with docker every morning...' (app: com.example.editor)"));
  copyAfter(3, "we deploy with Kubernetes every morning");
  // The copy at 3 s falls after the tick at 2 s and is found at 4 s. The correction carries that
  // later time, the moment of discovery, not the moment of the copy.
  desktop.time->advance(1);  // tick 2 at 4 s
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ElementsAre(Correction{"docker", "Kubernetes", "com.example.editor", desktop.time->now()}));
  EXPECT_TRUE(logs.contains("CorrectionDetector: found 1 correction(s)"));
  EXPECT_FALSE(detector->isMonitoring());

  pasteboard->setString("we deploy with Podman every morning");
  desktop.time->advance(10);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CorrectionDetectorTest, OnlyCopiesMadeDuringTheRunAreExamined) {
  pasteboard->setString("we deploy with Kubernetes every morning");  // copied before the insertion
  // The text already on the pasteboard would yield docker to Kubernetes if it were compared; a run
  // therefore has to remember the pasteboard's state at its start and wait for a change from it.
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  desktop.time->advance(10);
  EXPECT_TRUE(reports.empty());

  pasteboard->setNonText();  // an image: nothing to compare, keep watching
  desktop.time->advance(2);
  pasteboard->setString("we deploy with Podman every morning");
  desktop.time->advance(2);
  EXPECT_EQ(reportedPairs(), (std::vector<std::pair<std::string, std::string>>{{"docker", "Podman"}}));
  EXPECT_EQ(reports[0][0].bundleID, std::nullopt);
}

// A change the pasteboard holds as ours (the dictation's paste, the user's
// clipboard put back) is passed over, whatever it holds; the user's copy after
// it is still examined.
TEST_F(CorrectionDetectorTest, OurOwnChangesAreNeverTheUsersCopy) {
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  copyAfter(0.3, "we deploy with Kubernetes every morning");
  // The mark belongs to the change just made, so the ticks at 2 s and 4 s skip a text that would
  // otherwise count as a correction. The copy at 5.3 s carries no mark and is found at 6 s.
  pasteboard->noteOwnChange();
  desktop.time->advance(4);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(detector->isMonitoring());

  copyAfter(1, "we deploy with Podman every morning");
  desktop.time->advance(2);
  EXPECT_EQ(reportedPairs(), (std::vector<std::pair<std::string, std::string>>{{"docker", "Podman"}}));
}

TEST_F(CorrectionDetectorTest, ACopyWithoutUsableCorrectionsKeepsTheRunGoing) {
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  copyAfter(1, "something else entirely");
  desktop.time->advance(1);
  EXPECT_TRUE(detector->isMonitoring());
  copyAfter(1, "we deploy with Kubernetes every morning");
  desktop.time->advance(1);
  EXPECT_EQ(reportedPairs().size(), 1u);
}

TEST_F(CorrectionDetectorTest, TimesOutOnTheThirtiethTickWithoutExaminingIt) {
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  // Ticks come every 2 s, so 58 s is the 29th, the last that looks at the pasteboard. The 30th at
  // 60 s ends the run instead, and the copy made in between goes unexamined though it holds a
  // correction.
  desktop.time->advance(58);
  EXPECT_TRUE(detector->isMonitoring());
  EXPECT_FALSE(logs.contains("CorrectionDetector: monitoring timed out"));
  pasteboard->setString("we deploy with Kubernetes every morning");
  desktop.time->advance(2);
  EXPECT_FALSE(detector->isMonitoring());
  EXPECT_TRUE(logs.contains("CorrectionDetector: monitoring timed out"));
  EXPECT_TRUE(reports.empty());
  desktop.time->advance(10);
  EXPECT_EQ(desktop.time->pendingCount(), 0u);
}

TEST_F(CorrectionDetectorTest, StartingAgainRestartsTheCountWithTheNewText) {
  detector->startMonitoring("first inserted text here", std::nullopt);
  // The first run has used 25 ticks. Were the count carried over, the second would time out after
  // 10 s; it is still open after 58 s, its 29th tick.
  desktop.time->advance(50);
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  desktop.time->advance(58);
  EXPECT_TRUE(detector->isMonitoring());
  copyAfter(0.5, "we deploy with Kubernetes every morning");
  desktop.time->advance(1.5);  // the 30th tick of the second run
  EXPECT_FALSE(detector->isMonitoring());
  EXPECT_TRUE(reports.empty());
}

TEST_F(CorrectionDetectorTest, StoppingEndsTheRunAndKeepsTheHandler) {
  detector->stopMonitoring();  // idle: nothing happens
  EXPECT_FALSE(detector->isMonitoring());

  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  detector->stopMonitoring();
  pasteboard->setString("we deploy with Kubernetes every morning");
  desktop.time->advance(10);
  EXPECT_TRUE(reports.empty());

  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  copyAfter(1, "we deploy with Podman every morning");
  desktop.time->advance(1);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(CorrectionDetectorTest, TheHandlerMayStartTheNextRun) {
  // The new run is started from inside the report of the old one. The detector must have finished
  // the old run before it calls the handler, or its clean-up would end the new one.
  reporting = detector->onCorrectionsFound([this](const std::vector<Correction>& found) {
    reports.push_back(found);
    detector->startMonitoring("next dictation text", std::nullopt);
  });
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  copyAfter(1, "we deploy with Kubernetes every morning");
  desktop.time->advance(1);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(detector->isMonitoring());
}

// The finaliser sets a new handler for every session and drops the old handle
// afterwards; only the handle of the handler in place takes it away.
TEST_F(CorrectionDetectorTest, AHandlerHearsReportsUntilItsHandleIsDropped) {
  // `reporting` holds the fixture's handler when `arrange` runs.
  using Arrange = std::function<void(CorrectionDetector&, Subscription& reporting, std::vector<std::string>& heard)>;
  struct Case {
    const char* name;
    Arrange arrange;
    std::vector<std::string> expected;  // who heard the report
  };
  const auto hearer = [](std::vector<std::string>& heard, std::string name) {
    return [&heard, name](const std::vector<Correction>&) { heard.push_back(name); };
  };
  const Case cases[] = {
      {"the fixture's handler", [](CorrectionDetector&, Subscription&, std::vector<std::string>&) {}, {"fixture"}},
      {"its handle dropped",
       [](CorrectionDetector&, Subscription& reporting, std::vector<std::string>&) { reporting.cancel(); },
       {}},
      {"a newer handler replaces it, the old handle then dropped",
       [hearer](CorrectionDetector& detector, Subscription& reporting, std::vector<std::string>& heard) {
         // Registering already replaces the handler. The assignment then drops the fixture's old
         // handle, which must not take the newer handler with it.
         Subscription newer = detector.onCorrectionsFound(hearer(heard, "newer"));
         reporting = std::move(newer);
       },
       {"newer"}},
      {"a newer handler replaces it and its handle is dropped at once",
       [hearer](CorrectionDetector& detector, Subscription&, std::vector<std::string>& heard) {
         detector.onCorrectionsFound(hearer(heard, "newer")).cancel();
       },
       {}},
      {"the handler drops its own handle while it is called",
       [](CorrectionDetector& detector, Subscription& reporting, std::vector<std::string>& heard) {
         // `heard` is reached through the handler's own captures after the cancel, so the detector
         // must keep the handler alive until the call returns.
         reporting = detector.onCorrectionsFound([&reporting, &heard](const std::vector<Correction>&) {
           reporting.cancel();
           heard.push_back("self-dropping");
         });
       },
       {"self-dropping"}},
  };
  for (const auto& c : cases) {
    reports.clear();
    // Puts the fixture's handler back in place, since the earlier case may have left another one
    // or none; this also releases a handler that refers to the previous turn's `heard`.
    reporting = detector->onCorrectionsFound([this](const std::vector<Correction>& found) { reports.push_back(found); });
    std::vector<std::string> heard;
    c.arrange(*detector, reporting, heard);
    detector->startMonitoring("we deploy with docker every morning", std::nullopt);
    copyAfter(1, "we deploy with Kubernetes every morning");
    desktop.time->advance(1);
    if (!reports.empty()) heard.push_back("fixture");
    EXPECT_EQ(heard, c.expected) << c.name;
    EXPECT_FALSE(detector->isMonitoring()) << c.name << ": the run ends with its finding either way";
  }
}

TEST_F(CorrectionDetectorTest, StartLineShowsTheFirstSixtyCharacters) {
  std::string text;
  // Seventy characters are 140 scalars and 210 bytes in UTF-8. The cut has to count whole
  // characters: sixty scalars would show thirty of them, and sixty bytes twenty. A missing bundle
  // identifier is logged as nil.
  for (int i = 0; i < 70; ++i) text += "e\u0301";  // one character, two scalars
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "e\u0301";
  detector->startMonitoring(text, std::nullopt);
  EXPECT_TRUE(logs.contains("CorrectionDetector: monitoring started for '" + sixty + "...' (app: nil)"));
}

TEST_F(CorrectionDetectorTest, ADetectorThatGoesAwayTakesItsTimerWithIt) {
  detector->startMonitoring("we deploy with docker every morning", std::nullopt);
  // The fixture holds the detector's reference, so this destroys it in the middle of a run.
  // `reporting` still exists and is dropped later, after the detector is gone.
  detector.reset();
  pasteboard->setString("we deploy with Kubernetes every morning");
  desktop.time->advance(10);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(desktop.time->pendingCount(), 0u);
}

}  // namespace
}  // namespace vk
