#include <gtest/gtest.h>

#include "SessionHarness.h"

namespace vk {
namespace {

using testsupport::SessionHarness;

// A listening hands-free session whose tap, speech and text stamps the test sets.
struct HandsFree : SessionHarness {
  HandsFree() {
    r->setAutoStopEnabled(true);
    SpeechRecognizerTestAccess::setListening(*r, true);
  }
  void stamp(std::optional<double> tapAgo, std::optional<double> speechAgo, std::optional<double> textAgo) {
    auto at = [this](std::optional<double> secondsAgo) {
      return secondsAgo ? std::optional<WallTime>(ago(*secondsAgo)) : std::nullopt;
    };
    RecognitionSession& session = SpeechRecognizerTestAccess::session(*r);
    session.tap->with([&](SessionTapSink::State& s) {
      s.lastTapBufferTime = at(tapAgo);
      s.lastSpeechAudioTime = at(speechAgo);
    });
    session.lastPreviewTextChangeTime = at(textAgo);
  }
  std::vector<std::string> autoStopLines() const { return linesStartingWith("Auto-stop:"); }
};

TEST(AutoStopTest, FiresTwoSecondsAfterTheLaterOfSpeechAndText) {
  struct Case {
    const char* name;
    std::optional<double> speechAgo, textAgo;
    double delay;
  };
  const Case cases[] = {
      {"text 0.5 s ago, speech 1.2 s ago", 1.2, 0.5, 1.5},
      {"speech 0.5 s ago, text 1.2 s ago", 0.5, 1.2, 1.5},
      {"speech only", 0.7, std::nullopt, 1.3},
      {"text only", std::nullopt, 0.25, 1.75},
      {"neither yet", std::nullopt, std::nullopt, 2.0},
      {"both long past", 5.0, 3.0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandsFree h;
    h.stamp(0.0, c.speechAgo, c.textAgo);
    h.r->scheduleAutoStop(h.r->sessionID());
    h.advance(c.delay - 1e-6);
    EXPECT_TRUE(h.autoStopLines().empty());
    h.advance(1e-6);
    EXPECT_EQ(h.autoStopLines().size(), 1u);
  }
}

TEST(AutoStopTest, WhatTheFiringDecides) {
  struct Case {
    const char* name;
    std::optional<double> speechAge, textAge;  // at the firing
    const char* line;
    bool stops;
  };
  const Case cases[] = {
      {"speech still active", 1.0, 3.0, "Auto-stop: deferred (speech audio still active)", false},
      {"text still changing", 3.0, 1.9, "Auto-stop: deferred (preview text still changing)", false},
      {"both idle for exactly two seconds", 2.0, 2.0, "Auto-stop: preview text idle, stopping", true},
      {"nothing ever heard", std::nullopt, std::nullopt, "Auto-stop: preview text idle, stopping", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandsFree h;
    h.stamp(0.0, std::nullopt, std::nullopt);
    h.r->scheduleAutoStop(h.r->sessionID());  // fires in 2.0 s
    h.advance(1.9);
    auto before = [](std::optional<double> age) { return age ? std::optional<double>(*age - 0.1) : std::nullopt; };
    h.stamp(0.0, before(c.speechAge), before(c.textAge));
    h.advance(0.1);
    EXPECT_EQ(h.autoStopLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(h.internalStops, c.stops ? 1 : 0);
    EXPECT_EQ(h.r->isListening().value(), !c.stops);
    EXPECT_EQ(h.r->session()->autoStopTimer.isPending(), !c.stops) << "re-armed while the session goes on";
  }
}

// A microphone that stopped delivering is tolerated for two firings in a row;
// the third ends the session with what was recognised.
TEST(AutoStopTest, AStalledTapEndsTheSessionOnTheThirdFiringInARow) {
  HandsFree h;
  h.stamp(5.0, 5.0, 5.0);
  h.r->scheduleAutoStop(h.r->sessionID());
  h.advance(0.2);
  EXPECT_TRUE(h.r->isListening().value());
  h.advance(0.1);
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.internalStops, 1);
  EXPECT_EQ(h.autoStopLines(), (std::vector<std::string>{"Auto-stop: deferred (audio tap stalled 1/3)",
                                                         "Auto-stop: deferred (audio tap stalled 2/3)",
                                                         "Auto-stop: audio stall persisted, stopping with best effort"}));
}

TEST(AutoStopTest, AFreshBufferBetweenStalledFiringsStartsTheCountAgain) {
  HandsFree h;
  h.stamp(5.0, std::nullopt, std::nullopt);
  h.r->scheduleAutoStop(h.r->sessionID());
  h.advance(2.0);
  EXPECT_EQ(h.r->session()->autoStopStallDeferrals, 1);
  h.advance(1.0);
  h.stamp(0.0, std::nullopt, 0.0);
  h.advance(1.0);
  EXPECT_EQ(h.r->session()->autoStopStallDeferrals, 0);
  EXPECT_TRUE(h.r->isListening().value());
  EXPECT_EQ(h.autoStopLines().back(), "Auto-stop: deferred (preview text still changing)");
}

TEST(AutoStopTest, AStopBeforeTheFiringLeavesNothingToDo) {
  SessionHarness h;
  h.r->setAutoStopEnabled(true);
  ASSERT_TRUE(h.start());
  h.hear();
  EXPECT_TRUE(h.r->session()->autoStopTimer.isPending()) << "armed when the capture became active";
  h.stop();
  EXPECT_FALSE(h.r->session()->autoStopTimer.isPending());
  h.advance(5);
  EXPECT_TRUE(h.linesStartingWith("Auto-stop:").empty());
  EXPECT_EQ(h.internalStops, 0);
}

// A hands-free session that hears only silence must not listen forever.
TEST(AutoStopTest, AHandsFreeSessionThatHearsNothingStopsTwoSecondsAfterCaptureBegan) {
  SessionHarness h;
  h.r->setAutoStopEnabled(true);
  ASSERT_TRUE(h.start());
  const double began = h.now();
  h.hearFor(3, false);
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.internalStops, 1);
  ASSERT_TRUE(h.internalStopAt);
  EXPECT_NEAR(*h.internalStopAt - began, 2.0, 1e-9);
  EXPECT_EQ(h.linesStartingWith("Auto-stop: preview text idle, stopping").size(), 1u);
  h.advance(3);
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
}

TEST(AutoStopTest, AHandsFreeSessionStopsTwoSecondsAfterTheLastSpeechOrText) {
  SessionHarness h;
  h.r->setAutoStopEnabled(true);
  ASSERT_TRUE(h.start());
  h.hearFor(1.0, true);
  h.say("turn the lights");
  h.hearFor(0.5, true);
  h.say("turn the lights off");
  const double lastText = h.now();
  h.hearFor(0.5, true);
  const double lastSpeech = h.now() - 0.1;
  h.hearFor(5, false);
  ASSERT_TRUE(h.internalStopAt);
  EXPECT_NEAR(*h.internalStopAt, std::max(lastText, lastSpeech) + 2.0, 1e-9);
  EXPECT_EQ(h.internalStops, 1);
  h.advance(2);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "turn the lights off");
}

TEST(AutoStopTest, AHeldKeySessionHasNoAutoStop) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.hear();
  h.say("hello");
  EXPECT_FALSE(h.r->session()->autoStopTimer.isPending());
  h.hearFor(5, false);
  EXPECT_TRUE(h.r->isListening().value());
}

}  // namespace
}  // namespace vk
