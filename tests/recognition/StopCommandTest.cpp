/*
 * Feeds partial texts to the recogniser's stop check and verifies when the session ends itself.
 * Direct calls to checkStopCommand cover the matching and the two-hit rule; later the same texts
 * arrive as classic results through the harness. The state between two partials lies in the
 * session's stopPhrase(), a pending phrase with a hit count, so the order of the partials decides
 * the outcome. A started session is needed first, and log lines confirm which branch ran.
 */
#include <gtest/gtest.h>

#include "SessionHarness.h"

namespace vk {
namespace {

using testsupport::SessionHarness;

struct StopCommandCase {
  const char* name;
  std::vector<std::string> partials;
  bool stops;
};

// The same stop phrase must end two partial texts in a row.
TEST(StopCommandTest, TwoConsecutiveHitsOfOnePhraseStopTheSession) {
  const StopCommandCase cases[] = {
      {"twice in a row", {"stop dictation", "stop dictation"}, true},
      {"once", {"stop dictation"}, false},
      {"two different phrases", {"stop dictation", "stop listening"}, false},
      {"interrupted by ordinary text", {"stop dictation", "hello", "stop dictation"}, false},
      {"interrupted by a blank partial", {"stop dictation", "  ", "stop dictation"}, false},
      {"after a courtesy word", {"Thanks. OK stop recording", "Thanks. OK stop recording."}, true},
      {"the end of ordinary dictation", {"please remind me to stop listening", "please remind me to stop listening"},
       false},
      {"the product's own name", {"stop vantrel", "Stop Vantrel."}, true},
      {"the second of a longer run", {"hello", "I'm done talking", "I'm done talking"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps hits, log lines and internalStops from leaking into the
    // next one.
    SessionHarness h;
    ASSERT_TRUE(h.start());
    // In the cases that stop, the second hit is the last partial, so no text is checked after the
    // stop.
    for (const auto& partial : c.partials) h.r->checkStopCommand(partial);
    EXPECT_EQ(h.r->isListening().value(), !c.stops);
    EXPECT_EQ(h.internalStops, c.stops ? 1 : 0);
    if (c.stops) {
      EXPECT_FALSE(h.r->session()->stopPhrase().pendingPhrase());
      EXPECT_EQ(h.r->session()->stopPhrase().hits(), 0);
      EXPECT_EQ(h.linesStartingWith("Stop command detected in partial text: '" + c.partials.back() + "'").size(), 1u);
    }
  }
}

TEST(StopCommandTest, AFirstHitArmsThePhrase) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.r->checkStopCommand("Stop Dictation");
  // The pending phrase is kept in lower case, so "Stop Dictation" arms "stop dictation".
  EXPECT_EQ(h.r->session()->stopPhrase().pendingPhrase(), "stop dictation");
  EXPECT_EQ(h.r->session()->stopPhrase().hits(), 1);
  EXPECT_EQ(h.linesStartingWith("Stop command candidate armed in partial text: phrase='stop dictation'").size(), 1u);
  // A different phrase replaces the pending one and counts as its first hit, not as a second.
  h.r->checkStopCommand("stop listening");
  EXPECT_EQ(h.r->session()->stopPhrase().pendingPhrase(), "stop listening");
  EXPECT_EQ(h.r->session()->stopPhrase().hits(), 1);
}

TEST(StopCommandTest, TheCandidateLineIsVerboseOnly) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "verbose" : "not verbose");
    SessionHarness h(SpeechEngine::classic, verbose);
    ASSERT_TRUE(h.start());
    h.r->checkStopCommand("stop dictation");
    EXPECT_EQ(h.linesStartingWith("Stop command candidate armed in partial text: phrase='stop dictation'").size(),
              verbose ? 1u : 0u);
  }
}

// Through the classic recogniser: partials are checked, finals are not, and
// a new session starts with nothing armed.
TEST(StopCommandTest, ClassicPartialsAreCheckedWhileListening) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.hear();
  h.say("that is all stop dictation");
  h.say("that is all stop dictation");
  EXPECT_TRUE(h.r->isListening().value()) << "the end of ordinary dictation";
  h.say("stop dictation");
  // One hit is left armed on purpose, so the next session can show that it does not inherit it.
  EXPECT_EQ(h.r->session()->stopPhrase().hits(), 1);
  h.stop();

  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.r->session()->stopPhrase().pendingPhrase()) << "a new session starts with nothing armed";
  h.hear();
  h.say("stop dictation", true);
  EXPECT_EQ(h.r->session()->stopPhrase().hits(), 0) << "a final result is not checked";
  h.say("stop dictation");
  // Still the first hit: had the final result counted, this partial would have been the second and
  // ended the session.
  EXPECT_TRUE(h.r->isListening().value());
  h.say("stop dictation");
  EXPECT_FALSE(h.r->isListening().value());
  // The h.stop() that ended the first session is not counted here, just the stop by phrase.
  EXPECT_EQ(h.internalStops, 1);
}

}  // namespace
}  // namespace vk
