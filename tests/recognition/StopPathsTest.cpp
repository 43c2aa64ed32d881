/*
 * Checks how long a stopped session waits for its final result and what ends that wait: the safety
 * timer, an immediate finalise or the Dual session's fast finalise. A table fixes the safety
 * interval for each engine kind, and the later tests advance the harness's clock to just before
 * such a moment and then onto it. What was finalised is read from h.finalization, and the log
 * lines tell which path did it. The Dual tests share a fixture whose harness carries the primary
 * mode and the stored settings from one session to the next.
 */
#include <gtest/gtest.h>

#include "DualHarness.h"
#include "finalization/DualClassicCandidatePolicy.h"
#include "recognition/analyzer/SpeechAnalyzerPath.h"
#include "recognition/dual/DualPath.h"

namespace vk {
namespace {

using testsupport::DualHarness;
using testsupport::SessionHarness;

// Joins the copies with single spaces, none at the ends: words(20, "abcde") has 20 * 5 + 19 = 119
// characters. A count of zero gives an empty string.
std::string words(int count, const std::string& word = "word") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

// One row of the interval table. The text fields that do not belong to the row's kind stay empty,
// because safetyIntervalOf reads just those its kind uses.
struct IntervalCase {
  const char* name;
  SessionEngineKind kind;
  std::string transcribed;
  std::string committed;
  std::string classic;
  // What the Dual stop captures as the classic fallback; a case with one stops its session.
  std::optional<std::string> immediate;
  bool accuracyOverSpeed;
  // The interval expected from safetyTimeoutInterval, in seconds.
  double seconds;
};

// The safety interval of a real session of the case's kind, holding what the
// case lists: the primary's (or classic) text, Local AI's committed text, the
// classic side's text of a Dual session and the fallback its stop captured.
double safetyIntervalOf(const IntervalCase& c) {
  using K = SessionEngineKind;
  // Shared by the four kinds: the setting is stored before the start, then the texts arrive, and
  // the interval is read last because it depends on them. The start is checked with EXPECT_TRUE
  // since gtest's ASSERT macros need a function that returns void.
  auto run = [&c](SessionHarness& h, auto speak) {
    h.desktop.defaults->set("speechRecognizer.accuracyOverSpeed", c.accuracyOverSpeed);
    EXPECT_TRUE(h.start());
    speak();
    return h.r->safetyTimeoutInterval(c.kind);
  };
  switch (c.kind) {
    case K::classic: {
      SessionHarness h;
      return run(h, [&] {
        if (!c.transcribed.empty()) h.say(c.transcribed);
      });
    }
    case K::speechAnalyzer: {
      SessionHarness h(SpeechEngine::dictation);
      return run(h, [&] {
        // An empty text delivers no result at all, which is the "without text" case.
        if (c.transcribed.empty()) return;
        h.analysis->lastAnalyzer()->deliverText(c.transcribed, false);
        // Lets the queued work run, so that the delivered text is taken in before the interval is
        // read.
        h.desktop.time->runUntilIdle();
      });
    }
    case K::dual: {
      DualHarness h;
      return run(h, [&] {
        if (!c.transcribed.empty()) h.primary(c.transcribed);
        if (!c.classic.empty()) h.say(c.classic);
        // Without an expected fallback the session keeps running, so the interval is also measured
        // for a Dual session whose stop has captured nothing yet.
        if (c.immediate) h.stop();
        // Confirms that the session reached the state the row describes. For rows without a
        // fallback both sides are empty optionals.
        EXPECT_EQ(h.r->session()->dual()->immediateFinalizeText(), c.immediate);
      });
    }
    case K::localAI: {
      auto engine = std::make_shared<testsupport::FakeParakeetEngine>();
      SessionHarness h(SpeechEngine::parakeetTDT, true, engine);
      return run(h, [&] {
        engine->onPartial(c.committed);
        h.desktop.time->runUntilIdle();
      });
    }
  }
  // Reached just for a kind outside the four cases above, each of which returns by itself.
  return 0;
}

TEST(StopPathsTest, SafetyTimeoutIntervals) {
  using K = SessionEngineKind;
  // Blank text counts as none, and for the analyzer so does the single letter "a". Primary text
  // decides a Dual interval even when the classic side heard something. With classic text alone, a
  // captured fallback shortens the wait from 1.2 to 1.0 s, or from 1.9 to 1.6 s with accuracy
  // preferred. For Local AI either measure is enough for 12 s: 140 one-letter words make just 279
  // characters, while 900 characters without a space are a single word.
  const IntervalCase cases[] = {
      {"classic with text", K::classic, "hello", "", "", {}, false, 1.25},
      {"classic without", K::classic, "  ", "", "", {}, false, 3.0},
      {"SA with two words", K::speechAnalyzer, "hello there", "", "", {}, false, 1.25},
      {"SA with a short fragment", K::speechAnalyzer, "a", "", "", {}, false, 3.0},
      {"SA without text", K::speechAnalyzer, "", "", "", {}, false, 3.0},
      {"dual with primary text", K::dual, "hello", "", "heard", {}, false, 1.25},
      {"dual with nothing", K::dual, "", "", " ", {}, false, 3.0},
      {"dual classic with captured fallback", K::dual, "", "", "heard", "heard", false, 1.0},
      {"dual classic with captured fallback, accuracy", K::dual, "", "", "heard", "heard", true, 1.6},
      {"dual classic before the stop captured a fallback", K::dual, "", "", "heard", {}, false, 1.2},
      {"dual classic without fallback, accuracy", K::dual, "", "", "heard", {}, true, 1.9},
      {"whisper, 100 words and 650 characters", K::localAI, "", words(100, "abcdef"), "", {}, false, 9.0},
      {"whisper, 140 words", K::localAI, "", words(140, "a"), "", {}, false, 12.0},
      {"whisper, 900 characters", K::localAI, "", std::string(900, 'x'), "", {}, false, 12.0},
      {"whisper, 20 words", K::localAI, "", words(20, "abcde"), "", {}, false, 2.5},
      {"whisper, nothing", K::localAI, "", "", "", {}, false, 4.0},
      {"whisper, 50 short words", K::localAI, "", words(50, "ab"), "", {}, false, 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(safetyIntervalOf(c), c.seconds);
  }
}

// The final result never comes: the safety timer finalises with what there is, once.
TEST(StopPathsTest, TheSafetyTimerFinalisesWhenNoFinalResultComes) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.hear();
  h.say("almost done");
  h.stop();
  // Classic with text waits 1.25 s, so 1.24 s must still find nothing finalised and the next 0.01
  // s brings the firing.
  h.advance(1.24);
  EXPECT_TRUE(h.finalization->calls.empty());
  h.advance(0.01);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "almost done");
  h.say("almost done.", true);  // too late: finalisation has it already
  h.advance(5);
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.linesStartingWith("safety timeout fired (classic), pasting best effort").size(), 1u);
}

TEST(StopPathsTest, AFinalisedSessionArmsNoSafetyTimer) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  // The session is finalised before the key goes up, so the stop has nothing left to guard with a
  // timer.
  h.finalization->finalizePaste(h.r->sessionID());
  h.stop();
  EXPECT_FALSE(h.r->session()->safetyTimerPending());
}

TEST(StopPathsTest, LocalAIWaitsForARunningFinalInferenceInTwoSecondSteps) {
  auto engine = std::make_shared<testsupport::FakeParakeetEngine>();
  // While this is set the safety timer finds an inference running and puts itself off instead of
  // finalising.
  engine->pending = true;
  SessionHarness h(SpeechEngine::parakeetTDT, true, engine);
  ASSERT_TRUE(h.start());
  h.hear();
  h.stop();
  EXPECT_EQ(engine->finalizeCalls, 1);
  h.advance(4.0);  // nothing committed: 4.0 s
  EXPECT_EQ(h.linesStartingWith("safety timeout deferred (whisper), inference still running (attempt 1)").size(), 1u);
  h.advance(2.0);
  EXPECT_EQ(h.linesStartingWith("safety timeout deferred (whisper), inference still running (attempt 2)").size(), 1u);
  // The inference ends between two firings. The timer does not notice at once: it finalises at its
  // next step, 4.0 + 2.0 + 2.0 = 8.0 s after the stop.
  engine->pending = false;
  h.advance(2.0);
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.linesStartingWith("safety timeout fired (whisper), pasting best effort").size(), 1u);
}

TEST(StopPathsTest, AnEndlessLocalAIInferenceIsGivenUpAfterThirtyDeferrals) {
  auto engine = std::make_shared<testsupport::FakeParakeetEngine>();
  engine->pending = true;
  SessionHarness h(SpeechEngine::parakeetTDT, true, engine);
  ASSERT_TRUE(h.start());
  // Two committed words make the first wait 2.5 s instead of the 4.0 s for nothing, and they are
  // the text that must survive the giving up.
  engine->onPartial("kept words");
  h.desktop.time->runUntilIdle();
  h.stop();
  // The firing at 2.5 s is the first deferral and 29 more follow, the thirtieth at 60.5 s. The
  // next firing, at 62.5 s, finalises although the inference is still pending.
  h.advance(2.5 + 29 * 2.0);
  EXPECT_TRUE(h.finalization->calls.empty());
  h.advance(2.0);
  EXPECT_EQ(h.linesStartingWith("safety timeout deferred (whisper)").size(), 30u);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "kept words");
}

TEST(StopPathsTest, SpeechAnalyzerStops) {
  struct Case {
    SpeechEngine engine;
    std::string text;
    // Whether the stop finalises at once from the existing transcript. Of the rows below, just the
    // speech transcriber with real text does; a blank text or the dictation engine waits for the
    // timer.
    bool immediate;
    // The expected safety interval in seconds, not read when the stop is immediate.
    double safety;
  };
  const Case cases[] = {
      {SpeechEngine::speechTranscriber, "two words", true, 0},
      {SpeechEngine::speechTranscriber, " ", false, 3.0},
      {SpeechEngine::dictation, "two words", false, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.engine));
    SessionHarness h(c.engine);
    ASSERT_TRUE(h.start());
    auto analyzer = h.analysis->lastAnalyzer();
    ASSERT_TRUE(analyzer);
    // Taken before the stop, because the path drops its own reference to the input there and the
    // test still has to see that it was finished.
    auto input = analyzer->input();
    // Sets the transcript directly, without a result from the analyzer.
    h.r->setPreviewText(c.text);
    h.r->stopListening();
    EXPECT_TRUE(input->isFinished());
    EXPECT_FALSE(dynamic_cast<const SpeechAnalyzerPath&>(*h.r->session()->path()).stream().input);
    EXPECT_TRUE(analyzer->finalized());
    EXPECT_EQ(h.linesStartingWith("SA_STOP_BEGIN session=1 tapCount=0").size(), 1u);
    if (c.immediate) {
      EXPECT_EQ(h.finalization->finalized.size(), 1u);
      EXPECT_FALSE(h.r->session()->safetyTimerPending());
      EXPECT_EQ(h.linesStartingWith("SA stop: finalizing immediately from existing transcript").size(), 1u);
      continue;
    }
    // The log has two decimals, so 3.0 appears as "3.00".
    EXPECT_EQ(h.linesStartingWith("SA_SAFETY_ARM session=1 timeout=" + formatFixed(c.safety, 2)).size(), 1u);
    h.advance(c.safety);
    EXPECT_EQ(h.finalization->finalized.size(), 1u);
    EXPECT_EQ(h.linesStartingWith("SA_SAFETY_FIRE session=1").size(), 1u);
    EXPECT_EQ(h.linesStartingWith("Speech transcriber finalized session=1").size(), 1u);
  }
}

// A Dual session in which the microphone heard speech (or nothing), the
// primary and the classic side said what they said, and the key went up.
class DualStopTest : public ::testing::Test {
 protected:
  // The order matters: the texts must be in before h.stop(), which captures the classic fallback.
  // A failed ASSERT in here leaves just this helper, not the test that called it.
  void stopWith(const std::string& primary, const std::string& classic, bool heardSpeech) {
    ASSERT_TRUE(h.start());
    if (heardSpeech) h.hear();
    if (!primary.empty()) h.primary(primary);
    if (!classic.empty()) h.say(classic);
    h.stop();
  }
  // As above, and the session finalises (the safety timer at the latest).
  void dictate(const std::string& primary, const std::string& classic, bool heardSpeech) {
    stopWith(primary, classic, heardSpeech);
    // Five seconds is more than the longest Dual interval in the table, 3.0 s, so the session is
    // over before the next one starts.
    h.advance(5.0);
  }
  // One harness for the whole test, so several dictate() calls are sessions of the same
  // recogniser.
  DualHarness h;
};

TEST_F(DualStopTest, APrimaryThatSaidNothingFinalisesFastWithTheClassicText) {
  // No microphone audio is delivered, hence the zero tap and speech counts and firstTapMs=-1 in
  // the summary. The 9 classic characters are the length of "two words".
  stopWith("", "two words", false);
  EXPECT_EQ(h.r->session()->dual()->immediateFinalizeText(), "two words");
  EXPECT_EQ(h.linesStartingWith("Dual: captured classic fallback at stop").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Dual FINAL | Primary: '' | Secondary: 'two words'").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("DUAL_STOP_SUMMARY session=1 tapBuffers=0 speechFrames=0 primaryResults=0 "
                                "classicResults=1 finalPrimaryChars=0 finalClassicChars=9 attemptTapCount=0 "
                                "attemptMaxInterTapGapMs=0 firstTapMs=-1")
                .size(),
            1u);
  // The delay comes from the policy itself, so the test follows it if the timing is changed.
  const double first = DualClassicCandidatePolicy::fastFinalizeTiming("two words", false).firstDelay;
  h.advance(first - 0.01);
  EXPECT_TRUE(h.finalization->calls.empty());
  h.advance(0.01);
  ASSERT_EQ(h.finalization->calls.size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Dual: fast fallback finalize using latest classic partial").size(), 1u);
  EXPECT_FALSE(h.r->session()->safetyTimerPending());
  // Classic text alone is evidence enough that the primary missed something: the mode changes
  // although the microphone counted no speech. It is also stored in the settings.
  EXPECT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::speechTranscriber);
  EXPECT_EQ(h.desktop.defaults->string("speechRecognizer.dualPrimaryMode"), "speechTranscriber");
}

TEST_F(DualStopTest, TheFastFinaliseWaitsWhileClassicResultsKeepComingAtMostFourTimes) {
  h.desktop.defaults->set("speechRecognizer.accuracyOverSpeed", true);
  stopWith("", "two words", true);
  const auto timing = DualClassicCandidatePolicy::fastFinalizeTiming("two words", true);
  // Guards the test's premise: if the safety timer came before the fifth firing, it would finalise
  // first and the count of waits would prove nothing.
  ASSERT_LT(timing.firstDelay + 4 * timing.rearmDelay, h.r->safetyTimeoutInterval(SessionEngineKind::dual));
  // A classic result shortly before each firing keeps the classic side "talking".
  auto resultThenFiring = [&](double delay) {
    h.advance(delay - 0.05);
    h.say("two words");
    h.advance(0.05);
  };
  resultThenFiring(timing.firstDelay);
  // The first firing has already been put off once. Each pass checks that nothing is finalised and
  // then runs one more firing; the fourth pass runs the fifth, which finalises.
  for (int rearm = 1; rearm <= 4; ++rearm) {
    EXPECT_TRUE(h.finalization->calls.empty()) << rearm;
    resultThenFiring(timing.rearmDelay);
  }
  EXPECT_EQ(h.finalization->calls.size(), 1u) << "the fifth firing finalises however fresh the classic side is";
  EXPECT_EQ(h.linesStartingWith("Dual: fast fallback finalize using latest classic partial").size(), 1u);
}

TEST_F(DualStopTest, APrimaryThatSpokeAfterAllCancelsTheFastFinalise) {
  stopWith("", "two words", true);
  // Arrives after the stop, when the fallback is captured and the fast finalise is already
  // waiting.
  h.primary("the primary");
  h.advance(0.99);
  EXPECT_TRUE(h.finalization->calls.empty());
  h.advance(0.01);  // the safety timer, armed for an empty primary with a captured fallback
  EXPECT_EQ(h.finalization->calls.size(), 1u);
  EXPECT_TRUE(h.linesStartingWith("Dual: fast fallback finalize").empty());
}

TEST_F(DualStopTest, ASilentSessionChangesNoModeAndWaitsThreeSeconds) {
  stopWith("", "", false);
  // With neither speech nor classic text an empty primary proves nothing, so the mode stays and no
  // setting is written.
  EXPECT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::dictationTranscriber);
  EXPECT_FALSE(h.desktop.defaults->string("speechRecognizer.dualPrimaryMode"));
  EXPECT_TRUE(h.linesStartingWith("Dual: primary empty").empty());
  h.advance(2.99);
  EXPECT_TRUE(h.finalization->calls.empty());
  h.advance(0.01);
  EXPECT_EQ(h.finalization->calls.size(), 1u);
}

TEST_F(DualStopTest, ThePrimaryModeReturnsAfterThreeGoodSessionsInARow) {
  h.enablePreviewSidecar();  // the recovery mode's SpeechTranscriber needs its locales
  dictate("", "", true);  // speech but no primary text
  ASSERT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::speechTranscriber);
  dictate("fine", "fine", true);
  dictate("fine", "fine", true);
  // The streak stood at two. This empty primary sets it back to zero, so the two good sessions
  // after it are not enough and the third one restores the mode.
  dictate("", "words", true);  // resets the streak: three good sessions again from here
  dictate("fine", "fine", true);
  dictate("fine", "fine", true);
  EXPECT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::speechTranscriber);
  dictate("fine", "fine", true);
  EXPECT_EQ(h.r->dualPrimaryMode(), DualPrimaryEngineMode::dictationTranscriber);
  EXPECT_EQ(h.desktop.defaults->string("speechRecognizer.dualPrimaryMode"), "dictationTranscriber");
  EXPECT_EQ(h.linesStartingWith("Dual: primary stabilized; restoring the dictation transcriber as primary engine").size(), 1u);
  // Logged once although two sessions had an empty primary: at the second one the recovery mode
  // was already on.
  EXPECT_EQ(
      h.linesStartingWith("Dual: primary empty; switching to the speech transcriber as primary engine (recovery mode)")
          .size(),
      1u);
}

TEST_F(DualStopTest, TheStopBeginLineNamesTheAttempt) {
  // With the analyzer warm the session runs both recognisers.
  ASSERT_TRUE(h.start());
  ASSERT_FALSE(h.r->session()->dual()->isClassicOnly());
  // This is the attempt's age at the stop, 0.25 s, which the line reports as attemptAgeMs=250.
  h.advance(0.25);
  h.r->stopListening();
  EXPECT_EQ(h.linesStartingWith("DUAL_STOP_BEGIN session=1 attempt=1 attemptAgeMs=250 retryCount=0 "
                                "recoveryInFlight=false")
                .size(),
            1u);
}

}  // namespace
}  // namespace vk
