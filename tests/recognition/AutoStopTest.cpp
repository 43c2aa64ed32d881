#include <gtest/gtest.h>

#include <algorithm>

#include "SessionHarness.h"

namespace vk {
namespace {

using testsupport::SessionHarness;

// A listening hands-free session whose tap buffers, speech and text changes
// happen at the times the test gives, in seconds from the moment it schedules
// the auto-stop. Auto-stop stays off until then, so the run-up arms nothing.
struct HandsFree : SessionHarness {
  enum class Event { tap, speech, text, schedule };
  using Timeline = std::vector<std::pair<double, Event>>;
  HandsFree() { start(); }
  // Events at the same time happen in the order given.
  void play(Timeline timeline) {
    std::stable_sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!origin) origin = now() - std::min(timeline.front().first, 0.0);
    for (const auto& [at, event] : timeline) {
      advance(*origin + at - now());
      switch (event) {
        case Event::tap: hear(false); break;
        case Event::speech: hear(true); break;
        case Event::text:
          words += words.empty() ? "turn" : " on";
          say(words);
          break;
        case Event::schedule:
          r->setAutoStopEnabled(true);
          r->scheduleAutoStop(r->sessionID());
          break;
      }
    }
  }
  std::vector<std::string> autoStopLines() const { return linesStartingWith("Auto-stop:"); }
  std::optional<double> origin;
  std::string words;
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
    HandsFree::Timeline timeline{{0.0, HandsFree::Event::tap}};
    if (c.speechAgo) timeline.push_back({-*c.speechAgo, HandsFree::Event::speech});
    if (c.textAgo) timeline.push_back({-*c.textAgo, HandsFree::Event::text});
    timeline.push_back({0.0, HandsFree::Event::schedule});
    h.play(timeline);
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
    // Fires 2.0 s after scheduling: whatever happens before it is old enough.
    HandsFree::Timeline timeline{{0.0, HandsFree::Event::tap}};
    // What comes after the scheduling comes at it too: that keeps the firing
    // at 2.0 s, also where a text change re-arms the timer from the change before it.
    auto add = [&](std::optional<double> age, HandsFree::Event event) {
      if (!age) return;
      if (*age < 2.0) timeline.push_back({0.0, event});
      timeline.push_back({2.0 - *age, event});
    };
    add(c.speechAge, HandsFree::Event::speech);
    add(c.textAge, HandsFree::Event::text);
    timeline.push_back({0.0, HandsFree::Event::schedule});
    timeline.push_back({1.9, HandsFree::Event::tap});
    h.play(timeline);
    h.advance(2.0 - 1.9);
    EXPECT_EQ(h.autoStopLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(h.internalStops, c.stops ? 1 : 0);
    EXPECT_EQ(h.r->isListening().value(), !c.stops);
    EXPECT_EQ(h.r->session()->autoStopPending(), !c.stops) << "re-armed while the session goes on";
  }
}

// A microphone that stopped delivering is tolerated for two firings in a row;
// the third ends the session with what was recognised.
TEST(AutoStopTest, AStalledTapEndsTheSessionOnTheThirdFiringInARow) {
  HandsFree h;
  h.play({{-5.0, HandsFree::Event::speech}, {-5.0, HandsFree::Event::text}, {0.0, HandsFree::Event::schedule}});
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
  h.play({{-5.0, HandsFree::Event::tap}, {0.0, HandsFree::Event::schedule}});
  h.advance(2.0);
  EXPECT_EQ(h.r->session()->autoStopStallDeferrals(), 1);
  // Two text changes a second apart keep the next firing at 4.0 s.
  h.play({{2.0, HandsFree::Event::text}, {3.0, HandsFree::Event::tap}, {3.0, HandsFree::Event::text}});
  h.advance(1.0);
  EXPECT_EQ(h.r->session()->autoStopStallDeferrals(), 0);
  EXPECT_TRUE(h.r->isListening().value());
  EXPECT_EQ(h.autoStopLines().back(), "Auto-stop: deferred (preview text still changing)");
}

TEST(AutoStopTest, AStopBeforeTheFiringLeavesNothingToDo) {
  SessionHarness h;
  h.r->setAutoStopEnabled(true);
  ASSERT_TRUE(h.start());
  h.hear();
  EXPECT_TRUE(h.r->session()->autoStopPending()) << "armed when the capture became active";
  h.stop();
  EXPECT_FALSE(h.r->session()->autoStopPending());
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
  EXPECT_FALSE(h.r->session()->autoStopPending());
  h.hearFor(5, false);
  EXPECT_TRUE(h.r->isListening().value());
}

}  // namespace
}  // namespace vk
