/*
 * Follows a partial result from the recogniser through the live draft throttle to the bridge that
 * records what the target would receive. The first text goes out on the next main-queue turn;
 * texts arriving within 0.08 s of a push replace one another, and the newest is flushed when the
 * interval ends. A stop or a new session drops what is held back, and Local AI also waits behind a
 * start gate. The clock moves only when a test advances it, so both sides of each limit can be
 * checked.
 */
#include <gtest/gtest.h>

#include "SessionHarness.h"

namespace vk {
namespace {

using testsupport::SessionHarness;

// A session with Live Output on, in the given draft mode, driven by hand.
struct LiveSession : SessionHarness {
  explicit LiveSession(DraftDeliveryMode mode = DraftDeliveryMode::nativeMarkedText,
                       SpeechEngine engine = SpeechEngine::classic,
                       std::shared_ptr<testsupport::FakeParakeetEngine> localAI = nullptr)
      : SessionHarness(engine, true, std::move(localAI)) {
    // Set before the start below, so the session runs with Live Output on from its beginning.
    desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
    recordingBridge->mode = mode;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(start());
    hear();
  }
  // A partial result of the classic recogniser (Local AI's classic live
  // preview), which offers its text as a draft.
  void offer(const std::string& text) {
    task()->deliverText(text, false);
    // Runs the turns that are due without moving the clock, so a throttled text stays held back.
    desktop.time->runUntilIdle();
  }
  // Refers to the bridge's own list, so each call sees the pushes made so far.
  const std::vector<std::string>& pushed() const { return recordingBridge->markedTexts; }
};

TEST(LiveDraftTest, TheNewestTextWinsAndIsFlushedOneIntervalAfterThePush) {
  LiveSession h;
  h.offer("one");
  EXPECT_EQ(h.pushed(), std::vector<std::string>{"one"});
  // Offered 0.02, 0.04 and 0.06 s after the push, all within the interval; each replaces the one
  // before.
  for (const char* text : {"one two", "one two three", "one two three four"}) {
    h.advance(0.02);
    h.offer(text);
  }
  EXPECT_EQ(h.pushed().size(), 1u);
  EXPECT_EQ(h.r->session()->drafts().pendingText(), "one two three four");
  // Now 0.0799 s after the push.
  h.advance(0.0199);
  EXPECT_EQ(h.pushed().size(), 1u);
  h.advance(0.0001);  // 0.08 s after the push
  EXPECT_EQ(h.pushed(), (std::vector<std::string>{"one", "one two three four"}));
  EXPECT_FALSE(h.r->session()->drafts().pendingText());
  // The flush left nothing pending, so more time brings no repeat.
  h.advance(1);
  EXPECT_EQ(h.pushed().size(), 2u);
}

TEST(LiveDraftTest, ATextAfterTheIntervalIsPushedAtOnceButNeverInsideTheCall) {
  LiveSession h;
  h.offer("one");
  h.advance(0.2);
  // Delivered directly, since offer would run the queue until idle and hide the turn between
  // offering and pushing.
  h.task()->deliverText("one two", false);
  ASSERT_TRUE(h.desktop.time->step());  // the result's turn, which offers the text
  EXPECT_EQ(h.pushed().size(), 1u) << "the push is one main-queue turn later";
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.pushed(), (std::vector<std::string>{"one", "one two"}));
  EXPECT_EQ(h.linesStartingWith("SpeechRecognizer: queueLiveUpdate session=1 length=7").size(), 1u);
}

TEST(LiveDraftTest, NothingIsPushedWithoutLiveOutputOrInFinalInsertMode) {
  {
    LiveSession h(DraftDeliveryMode::finalInsertOnly);
    h.offer("hello");
    EXPECT_TRUE(h.pushed().empty());
    // No push time is set either, so the text was not merely kept from the bridge.
    EXPECT_FALSE(h.r->session()->drafts().lastPush());
  }
  {
    LiveSession h;
    // Switched off while the session is already running; the next text must respect it.
    h.r->setLiveOutputEnabled(false);
    h.offer("hello");
    EXPECT_TRUE(h.pushed().empty());
    EXPECT_FALSE(h.r->session()->drafts().lastPush());
  }
}

TEST(LiveDraftTest, AFlushForAnEarlierSessionPushesNothing) {
  LiveSession h;
  h.offer("one");
  h.offer("one two");
  ASSERT_TRUE(h.r->session()->drafts().flushPending());
  // Kept because h.task() belongs to the new session after the restart.
  auto oldTask = h.task();
  // A new session takes over.
  h.r->stopListening();
  ASSERT_TRUE(h.r->startListening());
  // Passes the 0.08 s at which the old flush was due.
  h.advance(0.1);
  EXPECT_EQ(h.pushed(), std::vector<std::string>{"one"});
  // The old session's recogniser still had a result under way.
  oldTask->deliverTextAfterCancel("one two three", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.pushed().size(), 1u);
}

TEST(LiveDraftTest, TheStopDropsAHeldBackText) {
  LiveSession h;
  h.offer("one");
  h.offer("one two");
  h.stop();
  // Well past the flush time, so a flush that survived the stop would have shown.
  h.advance(1);
  EXPECT_EQ(h.pushed(), std::vector<std::string>{"one"});
}

TEST(LiveDraftTest, LocalAIHoldsTheFirstDraftsBackForFiftyMilliseconds) {
  LiveSession h(DraftDeliveryMode::nativeMarkedText, SpeechEngine::parakeetTDT,
                std::make_shared<testsupport::FakeParakeetEngine>());
  EXPECT_EQ(h.linesStartingWith("ParakeetEngine: delaying live insertion 0.05s to protect startup capture").size(), 1u);
  h.advance(0.03);
  // Offered 0.03 s after the start, inside the gate; the next two advances reach 0.0499 and then
  // 0.05 s.
  h.offer("first words");
  EXPECT_TRUE(h.pushed().empty());
  h.advance(0.0199);
  EXPECT_TRUE(h.pushed().empty());
  h.advance(0.0001);
  EXPECT_EQ(h.pushed(), std::vector<std::string>{"first words"});
  // An opened gate leaves no deadline behind, so later drafts meet only the throttle.
  EXPECT_FALSE(h.r->session()->drafts().startGateDeadline());
}

TEST(LiveDraftTest, OnlyLocalAIHasAStartGate) {
  LiveSession h;
  // Armed by hand for a classic session, where it must have no effect.
  h.r->armLiveUpdateStartGate(h.r->sessionID());
  h.offer("at once");
  EXPECT_EQ(h.pushed(), std::vector<std::string>{"at once"});
}

// Classic partials reach the target through the throttle; finals do not.
TEST(LiveDraftTest, ClassicPartialsBecomeLiveDrafts) {
  LiveSession h;
  h.say("hello");
  h.say("hello there");  // within the interval: held back
  // Exactly one interval, which releases "hello there" before the final arrives.
  h.advance(0.08);
  h.say("hello there.", true);
  h.advance(1);
  EXPECT_EQ(h.pushed(), (std::vector<std::string>{"hello", "hello there"}));
}

}  // namespace
}  // namespace vk
