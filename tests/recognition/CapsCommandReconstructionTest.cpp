/*
 * Feeds recognised texts to reconstructCapsCommands and checks the rewritten text, the caches it
 * leaves behind and the log lines that name the rule it used. A run of capitals starts at a
 * trigger word and goes on to a word that ends it, or to the last word. Caches plays the session:
 * results passed to the same object build on each other, so the order of calls matters within a
 * test. Tests that read log lines create the RecognizerHarness before the first call, so that it
 * records them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "recognition/CapsCommandReconstruction.h"
#include "RecognizerHarness.h"

namespace vk {
namespace {

// The session's caches, as the recogniser keeps them between results.
struct Caches {
  // Holds the trigger word, the word before it and the word after it; a neighbour may be missing.
  std::optional<CachedCapsTrigger> trigger;
  // The word that ended the run, then the word before it.
  std::optional<CachedCapsOff> capsOff;
  // Set once a line break has been put before the run, so that a later result gets it back.
  bool newlineBefore = false;
  // Words where a run may start if no other trigger is found, but only when something else signals
  // capitals.
  std::vector<std::string> resetHints;

  // The cache is built around this object's own fields, and what the call learns is written back
  // to them. A second call therefore sees the trigger, end and line break of the first.
  std::string format(const std::string& text, bool isFinal, std::optional<std::string> classic = std::nullopt,
                     std::optional<std::string> capsHint = std::nullopt) {
    return reconstructCapsCommands(text, classic, capsHint, CapsCommandCache{trigger, capsOff, newlineBefore},
                                   resetHints, isFinal);
  }
};

// An empty classic or capsHint means that the classic side had nothing to offer for this result.
struct CapsCase {
  const char* name;
  const char* text;
  std::optional<std::string> classic;
  std::optional<std::string> capsHint;
  const char* expected;
};

TEST(CapsCommandReconstructionTest, SingleResults) {
  // In "we SHOUT hello. Friend NASA rocks" the trigger is SHOUT and the run takes in "hello." up
  // to the title-case Friend. Friend keeps its capital, while NASA, lying after the end, becomes
  // "nasa". NEW alone starts nothing in "say NEW things", but does so once the hint names it.
  const CapsCase cases[] = {
      {"one word stays", "HELLO", {}, {}, "HELLO"},
      {"no capitals keeps its spacing", "hello  world\nagain ", {}, {}, "hello  world\nagain "},
      {"title case ends the run", "Note HELLO world goodbye Friend", {}, {}, "Note HELLO WORLD GOODBYE Friend"},
      {"exception words are no trigger", "an OK result", {}, {}, "an OK result"},
      {"a short capital word needs a signal", "say NEW things", {}, {}, "say NEW things"},
      {"a caps hint is that signal", "say NEW things", {}, "NEW", "say NEW THINGS"},
      {"a mid-sentence title word before it too; that word loses its capital", "Then Paris NEW things", {}, {},
       "Then paris NEW THINGS"},
      {"two capital words in a row are no trigger", "NASA ESA then", {}, {}, "NASA ESA then"},
      {"without an end the run goes to the last word", "we SHOUT hello there", {}, {}, "we SHOUT HELLO THERE"},
      {"capitals after the end become lowercase", "we SHOUT hello. Friend NASA rocks", {}, {},
       "we SHOUT HELLO. Friend nasa rocks"},
      {"the last word is never a trigger", "hello WORLD", {}, {}, "hello WORLD"},
      {"a tab belongs to the word", "we\tSHOUT hello", {}, {}, "we\tSHOUT hello"},
      {"the classic side moves a trigger off the first word", "HELLO world there friend", "hello WORLD there friend",
       {}, "Hello WORLD THERE FRIEND"},
      {"the classic text's title word ends the run", "Dear Bob we SHOUT this part then back to normal",
       "this part Then back to normal", {}, "Dear Bob we SHOUT THIS PART then back to normal"},
      {"a caps hint finds its word in lower case", "please shout this now", {}, "SHOUT", "please SHOUT THIS NOW"},
  };
  testsupport::RecognizerHarness harness;  // records the verbose lines
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New caches for each case, or a trigger learned from one text could start a run in the next.
    Caches caches;
    EXPECT_EQ(caches.format(c.text, true, c.classic, c.capsHint), c.expected);
  }
}

TEST(CapsCommandReconstructionTest, ClassicEndRulesSayWhichOneFound) {
  testsupport::RecognizerHarness harness;
  Caches caches;
  // Words count from zero, so "then" in this text is word 6. The classic text begins with "Then"
  // here, which makes it a direct hint; in the second call two ordinary words come first and the
  // scan has to pass them.
  EXPECT_EQ(caches.format("Dear Bob we SHOUT this part then back to normal", true, "Then back to normal"),
            "Dear Bob we SHOUT THIS PART then back to normal");
  EXPECT_EQ(harness.linesStartingWith("formattedText: caps-off at word 6 via Classic hint ('Then')").size(), 1u);
  harness.clearLines();
  // Only the log matters here; SingleResults checks the output for this same pair of texts.
  caches.format("Dear Bob we SHOUT this part then back to normal", true, "this part Then back to normal");
  EXPECT_EQ(harness.linesStartingWith("formattedText: caps-off at word 6 via Classic forward-scan ('Then')").size(), 1u);
}

TEST(CapsCommandReconstructionTest, CachedTriggerPrefersTheOccurrenceWithMatchingNeighbours) {
  Caches caches;
  // "world" stands at words 1 and 4, both followed by "is". Only the one at word 4 also has "big"
  // before it, so the run starts there.
  caches.trigger = CachedCapsTrigger{"world", "big", "is"};
  EXPECT_EQ(caches.format("the world is big world is small", true), "the world is big WORLD IS SMALL");

  // Neither occurrence has this neighbour. The choice then falls on the one at word 3, not on the
  // one that opens the text.
  caches.trigger = CachedCapsTrigger{"world", "elsewhere", std::nullopt};
  EXPECT_EQ(caches.format("world is big world again", true), "world is big WORLD AGAIN");
  // An occurrence at the very start alone is not taken.
  EXPECT_EQ(caches.format("world is big", true), "world is big");
}

TEST(CapsCommandReconstructionTest, PartialResultsTeachTheFinalOne) {
  testsupport::RecognizerHarness harness;
  Caches caches;
  EXPECT_EQ(caches.format("we SHOUT hello. Friend nasa", false), "we SHOUT HELLO. Friend nasa");
  // The neighbour is cached as it was recognised, "hello." and not the "HELLO." of the output, so
  // it can be compared with the words of later results.
  EXPECT_EQ(caches.trigger, (CachedCapsTrigger{"SHOUT", "we", "hello."}));
  EXPECT_EQ(caches.capsOff, (CachedCapsOff{"Friend", "hello."}));
  // The final result lost the capitals; the caches find the run again.
  EXPECT_EQ(caches.format("we shout hello. friend nasa", true), "we SHOUT HELLO. Friend nasa");
  EXPECT_EQ(harness.linesStartingWith("formattedText: caps-off at word 3 via cached boundary ('friend')").size(), 1u);
}

TEST(CapsCommandReconstructionTest, ClassicResetPutsALineBreakBeforeTheRunAndKeepsIt) {
  testsupport::RecognizerHarness harness;
  Caches caches;
  caches.resetHints = {"remember"};
  // "zebra" is not in the text, so it cannot mark a start itself. Its presence alone lets the
  // reset hint "remember" do so.
  caches.trigger = CachedCapsTrigger{"zebra", std::nullopt, std::nullopt};  // the caps signal
  EXPECT_EQ(caches.format("please note remember to call", false), "please note \nREMEMBER TO CALL");
  EXPECT_TRUE(caches.newlineBefore);
  // The word really used replaces the stale trigger, so the final result finds the run through the
  // cache.
  EXPECT_EQ(caches.trigger, (CachedCapsTrigger{"remember", "note", "to"}));
  EXPECT_EQ(caches.format("please note remember to call", true), "please note \nREMEMBER TO CALL");
  // One line over both calls: the partial result inserted the break, and only the final one put it
  // back.
  EXPECT_EQ(harness.linesStartingWith("formattedText: reinserted newline before caps-on at word 2").size(), 1u);
}

// The same text and hint as in the test above, but without a cached trigger. The hint alone must
// change neither the text nor the line break flag.
TEST(CapsCommandReconstructionTest, ResetFallbackNeedsACapsSignal) {
  testsupport::RecognizerHarness harness;
  Caches caches;
  caches.resetHints = {"remember"};
  EXPECT_EQ(caches.format("please note remember to call", true), "please note remember to call");
  EXPECT_FALSE(caches.newlineBefore);
  auto lines = harness.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "formattedText: Classic reset fallback skipped (no caps signal)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "formattedText: caps-check no trigger found (cached=false classicCapsHint=false resetHints=1)"),
            lines.end());
}

TEST(CapsCommandReconstructionTest, StartLineShortensLongTexts) {
  testsupport::RecognizerHarness harness;
  Caches caches;
  // With " b" the text has 102 characters in two words; the log line keeps the first 80 and marks
  // the cut with dots.
  std::string text(100, 'a');
  caches.format(text + " b", true);
  auto start = harness.linesStartingWith("formattedText: caps-check start ");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], "formattedText: caps-check start final=true words=2 classicHint=false classicCapsHint=false "
                      "cachedTrigger=false cachedCapsOff=false resetHints=0 text='" +
                          std::string(80, 'a') + "...'");
}

}  // namespace
}  // namespace vk
