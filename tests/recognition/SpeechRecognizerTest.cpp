/*
 * Drives SpeechRecognizer through its public calls and checks what it publishes, stores and logs,
 * using harnesses that supply the clock, defaults store, environment, bridge, microphone and
 * engines. Stored settings and environment values go in before make(), because the recogniser
 * built there is what the checks look at. Queued work runs when a test drains or advances the
 * harness clock, so a check placed before that step sees the state before the work was applied.
 * Log lines are found by prefix and counted, which makes their wording part of what is tested. The
 * second suite follows the per-attempt records of a Dual session through a reset and its retry.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "DualHarness.h"
#include "RecognizerHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk {
namespace {

using testsupport::RecognizerHarness;

// A real session starts or stops; nothing is heard and nothing finalises.
void setListening(RecognizerHarness& h, SpeechRecognizer& r, bool listening) {
  // Asking for the state already in force does nothing, so a loop over cases can call this each
  // time without starting a second session.
  if (r.isListening().value() == listening) return;
  if (listening)
    r.startListening();
  else
    r.stopListening();
  // Draining here lets work queued by the start or stop finish before the caller looks at
  // anything.
  h.desktop.time->runUntilIdle();
}

// A Dual session whose microphone delivers nothing: its startup probe sends
// it into a recovery, which holds back a stop for half a second.
void startDualSessionIntoRecovery(RecognizerHarness& h, SpeechRecognizer& r) {
  r.setEngine(SpeechEngine::dual);
  // A Dual session started before the analyzer is ready runs the classic recogniser alone, so the
  // prewarm has to come first and be drained before the start.
  if (!r.isAnalyzerReady()) r.prewarmSpeechAnalyzer(*r.prewarmProfile(SpeechEngine::dual));
  h.desktop.time->runUntilIdle();
  h.microphone->setSuspended(true);
  // The harness keeps the log lines of earlier sessions, and one test calls this twice on one
  // harness, so the new trigger is recognised by the count rising from its old value.
  const size_t before = h.linesStartingWith("DUAL_RECOVERY_TRIGGER").size();
  ASSERT_TRUE(r.startListening());
  h.desktop.time->runUntilIdle();
  // Steps of 10 ms, at most 200 of them or two seconds, stop at the step that logs the trigger.
  // Callers can therefore measure their own waits from the trigger to within one step.
  for (int tick = 0; tick < 200 && h.linesStartingWith("DUAL_RECOVERY_TRIGGER").size() == before; ++tick)
    h.desktop.time->advance(0.01);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(h.linesStartingWith("DUAL_RECOVERY_TRIGGER").size(), before + 1);
}

// Just a positive stored count is cleared and reported: 3 becomes 0 with one log line, while 0, an
// absent value and -2 produce no line.
TEST(SpeechRecognizerTest, ConstructionClearsPersistedClassicOnlySessions) {
  const std::pair<std::optional<int>, bool> cases[] = {{3, true}, {0, false}, {std::nullopt, false}, {-2, false}};
  for (auto [stored, logs] : cases) {
    RecognizerHarness h;
    if (stored) h.desktop.defaults->set("speechRecognizer.dualClassicFallbackSessionsRemaining", *stored);
    auto r = h.make();
    auto lines = h.linesStartingWith("Dual fallback disabled");
    if (logs) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "Dual fallback disabled: cleared persisted Classic-only sessions (3)");
      EXPECT_EQ(h.desktop.defaults->integer("speechRecognizer.dualClassicFallbackSessionsRemaining"), 0);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The stored name must match exactly, case included: "SpeechTranscriber" gives the dictation
// transcriber, just as an absent value does. A line is logged only when the speech transcriber is
// restored, since the other outcome equals the default.
TEST(SpeechRecognizerTest, ConstructionRestoresTheDualPrimaryMode) {
  const std::tuple<std::optional<std::string>, DualPrimaryEngineMode, bool> cases[] = {
      {"speechTranscriber", DualPrimaryEngineMode::speechTranscriber, true},
      {"dictationTranscriber", DualPrimaryEngineMode::dictationTranscriber, false},
      {"SpeechTranscriber", DualPrimaryEngineMode::dictationTranscriber, false},
      {std::nullopt, DualPrimaryEngineMode::dictationTranscriber, false},
  };
  for (const auto& [stored, mode, logs] : cases) {
    RecognizerHarness h;
    if (stored) h.desktop.defaults->set("speechRecognizer.dualPrimaryMode", *stored);
    auto r = h.make();
    EXPECT_EQ(r->dualPrimaryMode(), mode);
    EXPECT_EQ(h.linesStartingWith(
                   "Dual primary recovery: restored the speech transcriber as primary engine from previous run")
                  .size(),
              logs ? 1u : 0u);
  }
}

TEST(SpeechRecognizerTest, StartsWithTheDualReadinessAndNothingPublished) {
  RecognizerHarness h;
  auto r = h.make();
  EXPECT_EQ(r->engine(), SpeechEngine::dual);
  EXPECT_EQ(r->menuEngineReadiness().value(), MenuEngineReadiness::notReady("Preparing Dual…"));
  EXPECT_FALSE(r->isListening().value());
  EXPECT_EQ(r->previewText(), "");
  EXPECT_EQ(r->menuBarText().value(), "");
  // Zero means that no session has begun; the first one is numbered 1 in the log lines checked
  // further down.
  EXPECT_EQ(r->sessionID(), 0u);
  EXPECT_FALSE(r->isAuthorized().value());
  EXPECT_TRUE(h.bridge->handler) << "the bridge's status handler is installed";
}

// One row of the menu bar rule. An absent status means the bridge reports none, and the expected
// text must come out both from a direct update and from a status report.
struct MenuBarCase {
  const char* name;
  bool listening;
  std::optional<std::string> status;
  std::string candidate;
  std::string expected;
};

// The rule in order: nothing unless listening, then a non-empty status, then a candidate that is
// not blank. Blankness is judged on the trimmed text but the candidate is published as given, so "
// hello " keeps its spaces while "   \n" shows nothing.
TEST(SpeechRecognizerTest, MenuBarRule) {
  const MenuBarCase cases[] = {
      {"not listening shows nothing", false, "Live Output ready", "hello", ""},
      {"the status wins while listening", true, "Live Output ready", "hello", "Live Output ready"},
      {"the candidate, untrimmed", true, std::nullopt, "  hello ", "  hello "},
      {"a blank candidate shows nothing", true, std::nullopt, "   \n", ""},
      {"an empty status does not count", true, "", "hello", "hello"},
  };
  // One recogniser serves all the rows. The first runs with no session, the second starts one and
  // the rest reuse it, so each row must report its own status to replace the one left by the row
  // before.
  RecognizerHarness h;
  auto r = h.make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setListening(h, *r, c.listening);
    h.bridge->handler(c.status);
    h.desktop.time->runUntilIdle();
    r->updateMenuBarText(c.candidate);
    EXPECT_EQ(r->menuBarText().value(), c.expected);
    // A status report shows the rule's choice over the preview text.
    r->setPreviewText(c.candidate);
    // The same status is reported again, this time with the candidate in place as preview text, so
    // the choice is made on the handler's path instead of by updateMenuBarText.
    h.bridge->handler(c.status);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(r->menuBarText().value(), c.expected);
  }
}

// The mirrored text changes on every call here, but the time stamp moves only for a new, non-blank
// text that differs after trimming, and only while listening. "hello" to " hello\n" is published
// with the old stamp kept.
TEST(SpeechRecognizerTest, PreviewTextMirrorsAndStampsOnlyRealChangesWhileListening) {
  struct Case {
    const char* name;
    bool listening;
    const char* before;
    const char* after;
    bool stamps;
  };
  const Case cases[] = {
      {"new words", true, "hello", "hello there", true},
      {"only surrounding whitespace", true, "hello", " hello\n", false},
      {"blank", true, "hello", "  ", false},
      {"not listening", false, "hello", "hello there", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerHarness h;
    auto r = h.make();
    // A session that ended before the texts stamps nothing; one buffer keeps
    // a running one from its no-audio recovery.
    r->setEngine(SpeechEngine::classic);
    setListening(h, *r, true);
    h.engines->lastEngine()->deliver(1);
    // This ends the session for the one row that is not listening and does nothing for the others.
    setListening(h, *r, c.listening);
    r->setPreviewText(c.before);
    const auto beforeStamp = r->session()->lastPreviewTextChangeTime();
    // Moving the clock makes a fresh stamp differ from the earlier one; without it a wrongly
    // renewed stamp would look the same as a kept one.
    h.desktop.time->advance(1.5);
    r->setPreviewText(c.after);
    EXPECT_EQ(r->previewText(), c.after);
    EXPECT_EQ(r->transcribedText().value(), c.after);
    // While listening, the first text has already set a stamp, so one exists even in rows where
    // the second text adds none. The ended session has none at all, and stays readable after its
    // stop.
    EXPECT_EQ(r->session()->lastPreviewTextChangeTime().has_value(), c.listening);
    EXPECT_EQ(r->session()->lastPreviewTextChangeTime(), c.stamps ? h.desktop.time->now() : beforeStamp);
  }
}

TEST(SpeechRecognizerTest, BridgeStatusIsTrimmedAndAppliedInALaterTurn) {
  RecognizerHarness h;
  auto r = h.make();
  setListening(h, *r, true);
  r->setPreviewText("draft words");
  h.bridge->handler(std::string("  Live Output: attached \n"));
  EXPECT_EQ(r->liveOutputStatusText().value(), std::nullopt) << "not applied inside the bridge's call";
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->liveOutputStatusText().value(), "Live Output: attached");
  EXPECT_EQ(r->menuBarText().value(), "Live Output: attached");

  // A report of whitespace alone trims to nothing and so clears the status, which lets the menu
  // bar fall back to the preview text.
  h.bridge->handler(std::string(" \n "));
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(r->liveOutputStatusText().value(), std::nullopt);
  EXPECT_EQ(r->menuBarText().value(), "draft words");
}

TEST(SpeechRecognizerTest, BridgeStatusAfterTheRecognizerIsGoneDoesNothing) {
  RecognizerHarness h;
  auto r = h.make();
  // A copy is kept so that it can still be called once the recogniser is destroyed, whatever the
  // bridge holds by then.
  auto handler = h.bridge->handler;
  ASSERT_TRUE(handler);
  // Two orders are covered: a status queued before the release and run after it, and a handler
  // first called after the release.
  handler(std::string("late"));
  r.reset();
  h.desktop.time->runUntilIdle();  // the queued status must not touch the released recogniser
  handler(std::string("later"));
  h.desktop.time->runUntilIdle();
}

TEST(SpeechRecognizerTest, LiveOutputOffDropsQueuedUpdatesAndTheStatus) {
  RecognizerHarness h;
  // Both the switch and the bridge's mode are set before the session starts, because the session
  // takes its draft mode at its start.
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.bridge->mode = DraftDeliveryMode::nativeMarkedText;
  // Local AI, whose sessions gate their first drafts.
  auto engine = std::make_shared<testsupport::FakeParakeetEngine>();
  h.parakeetLoader = [engine] { return testsupport::fakeLoader("/usr/bin/python3", {engine}); };
  auto r = h.make();
  r->setEngine(SpeechEngine::parakeetTDT);
  h.desktop.time->runUntilIdle();
  setListening(h, *r, true);
  ASSERT_TRUE(r->session()->allowLiveUpdates());
  // The start gate holds the preview sidecar's first drafts back.
  auto sidecar = h.sidecar();
  ASSERT_TRUE(sidecar);
  sidecar->deliverText("first words", false);
  sidecar->deliverText("pending words", false);
  h.desktop.time->runUntilIdle();
  // The reference is held across the switch below, so the later checks look at the very session
  // that had the held drafts.
  const RecognitionSession& s = *r->session();
  // The gate holds one text, the newest: "pending words" has replaced "first words".
  ASSERT_EQ(s.drafts().pendingText(), "pending words");
  ASSERT_TRUE(s.drafts().startGateDeadline());
  const size_t pushed = h.bridge->markedTexts.size();
  h.bridge->handler(std::string("Live Output: attached"));
  h.desktop.time->runUntilIdle();
  // With a status showing, this text stays hidden; it is what the menu bar must fall back to once
  // the status is dropped.
  r->setPreviewText("spoken words");

  r->setLiveOutputEnabled(false);
  EXPECT_FALSE(h.desktop.defaults->boolValue("speechRecognizer.liveOutputEnabled"));
  // Off is stored as an explicit false, not by removing the value.
  EXPECT_TRUE(h.desktop.defaults->hasStoredValue("speechRecognizer.liveOutputEnabled"));
  EXPECT_FALSE(r->session()->allowLiveUpdates());
  EXPECT_EQ(s.drafts().pendingText(), std::nullopt);
  EXPECT_EQ(s.drafts().startGateDeadline(), std::nullopt);
  EXPECT_EQ(r->liveOutputStatusText().value(), std::nullopt);
  EXPECT_EQ(r->menuBarText().value(), "spoken words");
  // Time is moved on so that a flush still scheduled would have a chance to show up as an extra
  // marked text.
  h.desktop.time->advance(1);
  EXPECT_EQ(h.bridge->markedTexts.size(), pushed) << "nothing held back is flushed later";
}

// Switching on again uses the mode the session took at its start. With finalInsertOnly the setting
// reads as on, yet the running session still allows no live updates.
TEST(SpeechRecognizerTest, LiveOutputOnAllowsUpdatesOnlyWithADraftMode) {
  const std::pair<DraftDeliveryMode, bool> cases[] = {{DraftDeliveryMode::finalInsertOnly, false},
                                                      {DraftDeliveryMode::nativeMarkedText, true},
                                                      {DraftDeliveryMode::eventTypedDraft, true}};
  for (auto [mode, allowed] : cases) {
    RecognizerHarness h;
    // The session takes its draft mode from the bridge when Live Output is on at its start.
    h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
    h.bridge->mode = mode;
    auto r = h.make();
    setListening(h, *r, true);
    // The switch goes off first so that turning it on is a real change and has to work the
    // permission out again.
    r->setLiveOutputEnabled(false);
    r->setLiveOutputEnabled(true);
    EXPECT_TRUE(r->isLiveOutputEnabled());
    EXPECT_EQ(r->session()->allowLiveUpdates(), allowed) << rawName(mode);
  }
}

TEST(SpeechRecognizerTest, SettingsReadAsAbsentDefaults) {
  RecognizerHarness h;
  auto r = h.make();
  EXPECT_FALSE(r->isLiveOutputEnabled());
  // No passive pre-capture: a key released before the hold lets the ring go.
  r->prepareForHotkeyHold();
  r->cancelHotkeyHoldPreparation();
  h.desktop.time->advance(1.0);
  EXPECT_EQ(h.linesStartingWith("PreCapture: grace period expired — tearing down idle hotkey ring").size(), 1u);
  // No latency lines.
  r->logLatency("start session=1", std::nullopt);
  EXPECT_TRUE(h.linesStartingWith("Latency [").empty());
}

// A variable that is present decides, even when empty; the stored setting counts only when it is
// absent. "1", "TRUE" and "Yes" switch logging on over a stored false, while "no", "on" and ""
// switch it off over a stored true.
TEST(SpeechRecognizerTest, LatencySwitchTheEnvironmentDecidesAlone) {
  const std::tuple<std::optional<std::string>, std::optional<bool>, bool> cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, true, true}, {"no", true, false},
      {"TRUE", false, true},               {"Yes", std::nullopt, true}, {"1", false, true},
      {"", true, false},                   {"on", true, false},
  };
  for (const auto& [env, setting, expected] : cases) {
    RecognizerHarness h;
    if (env) h.desktop.environment->set("VANTREL_KESTO_RUNTIME_LATENCY_LOGGING", *env);
    if (setting) h.desktop.defaults->set("speechRecognizer.runtimeLatencyLogging", *setting);
    auto r = h.make();
    r->logLatency("start session=1", std::nullopt);
    EXPECT_EQ(h.linesStartingWith("Latency [start session=1]").size(), expected ? 1u : 0u) << env.value_or("(unset)");
  }
}

TEST(SpeechRecognizerTest, LatencyLines) {
  RecognizerHarness h;
  h.desktop.environment->set("VANTREL_KESTO_RUNTIME_LATENCY_LOGGING", "1");
  auto r = h.make();
  // The clock stands still between this reading and the calls below, so the elapsed times are
  // exact.
  uint64_t now = h.desktop.time->uptimeNanoseconds();
  r->logLatency("start session=4", std::nullopt);
  // 1,234,567 ns is 1.234567 ms, printed with two decimals as +1.23ms. A start time equal to now
  // still prints +0.00ms; only an absent one leaves the suffix out.
  r->logLatency("stop requested session=4", now - 1'234'567);
  r->logLatency("same instant", now);
  auto lines = h.linesStartingWith("Latency [");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Latency [start session=4]");
  EXPECT_EQ(lines[1], "Latency [stop requested session=4] +1.23ms");
  EXPECT_EQ(lines[2], "Latency [same instant] +0.00ms");
}

TEST(SpeechRecognizerTest, NoLatencyLinesWhenOff) {
  // The run with logging on shows that the searched prefix is right, so finding no line in the
  // other run means something.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    RecognizerHarness h;
    if (on) h.desktop.environment->set("VANTREL_KESTO_RUNTIME_LATENCY_LOGGING", "1");
    auto r = h.make();
    r->logLatency("start session=1", std::nullopt);
    EXPECT_EQ(h.linesStartingWith("Latency [start session=1]").size(), on ? 1u : 0u);
  }
}

TEST(SpeechRecognizerTest, StopDeferralDuringDualStartupRecovery) {
  RecognizerHarness h;
  auto r = h.make();
  startDualSessionIntoRecovery(h, *r);
  EXPECT_TRUE(r->shouldDeferStopForRecovery());
  EXPECT_TRUE(r->session()->dual()->startupRecoveryInFlight());

  // The helper stopped at the trigger, so half a second more reaches the deadline. The recovery
  // flag and the deadline are then both gone, not just the answer to the question.
  h.desktop.time->advance(0.5);  // the deadline has passed
  EXPECT_FALSE(r->shouldDeferStopForRecovery());
  EXPECT_FALSE(r->session()->dual()->startupRecoveryInFlight());
  EXPECT_EQ(r->session()->dual()->recoveryDeferralDeadline(), std::nullopt);

  // The first session has to end before the helper can start another on the same recogniser.
  setListening(h, *r, false);
  startDualSessionIntoRecovery(h, *r);
  // No time passes between the trigger and this question, so the refusal comes from the selected
  // engine and not from an expired deadline.
  r->setEngine(SpeechEngine::classic);
  EXPECT_FALSE(r->shouldDeferStopForRecovery());
  r->setEngine(SpeechEngine::dual);
  setListening(h, *r, false);
  EXPECT_FALSE(r->shouldDeferStopForRecovery());
}

// A first result resolves a recovery under way, and says so only then.
TEST(SpeechRecognizerTest, ResolvingARecoveryLogsOnlyWhenOneWasPending) {
  {
    // The ordinary case comes first: the result is logged as the attempt's first, but with no
    // recovery pending there is nothing to report as resolved.
    testsupport::DualHarness h;
    ASSERT_TRUE(h.start());
    h.hear();
    h.say("hello");
    ASSERT_EQ(h.count("DUAL_RESULT_FIRST_CLASSIC session=1 attempt=1 "), 1u);
    EXPECT_TRUE(h.linesStartingWith("Dual startup recovery resolved").empty());
  }
  RecognizerHarness h;
  auto r = h.make();
  startDualSessionIntoRecovery(h, *r);
  h.desktop.time->advance(0.34);  // the retry's classic recogniser listens
  h.classic->lastTask()->deliverText("hello", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.linesStartingWith("Dual startup recovery resolved: first_classic_result").size(), 1u);
  // Only about 0.34 of the half second has gone by, so it is the result that cleared the deadline
  // and the flag, not their expiry.
  EXPECT_EQ(r->session()->dual()->recoveryDeferralDeadline(), std::nullopt);
  EXPECT_FALSE(r->session()->dual()->startupRecoveryInFlight());
}

TEST(SpeechRecognizerTest, PermissionsSetAuthorisedOnTheMainQueue) {
  const std::pair<SpeechAuthorizationStatus, bool> cases[] = {{SpeechAuthorizationStatus::authorized, true},
                                                              {SpeechAuthorizationStatus::denied, false},
                                                              {SpeechAuthorizationStatus::restricted, false}};
  for (auto [status, authorized] : cases) {
    RecognizerHarness h;
    h.authorization->speechStatus = status;
    // The microphone is refused in every row, yet the first still ends up authorised: the
    // published value follows the speech status alone.
    h.authorization->microphoneGranted = false;
    auto r = h.make();
    r->requestPermissions();
    // The answer is applied in a later turn, so the value is still false straight after the
    // request, even in the row that will be granted.
    EXPECT_FALSE(r->isAuthorized().value());
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(r->isAuthorized().value(), authorized);
    EXPECT_EQ(h.authorization->speechRequests, 1);
    EXPECT_EQ(h.authorization->microphoneRequests, 1);
  }
}

TEST(SpeechRecognizerTest, TextProcessorIsMadeOnceOnTheSnippetStore) {
  RecognizerHarness h;
  auto r = h.make();
  // Comparing addresses shows that the second call hands back the object made by the first instead
  // of building another.
  TextProcessor& first = r->textProcessor();
  EXPECT_EQ(&first, &r->textProcessor());
}

TEST(SpeechRecognizerTest, PublishedChangesReachSubscribers) {
  RecognizerHarness h;
  auto r = h.make();
  setListening(h, *r, true);
  std::vector<std::string> seen;
  // Subscribing delivers the current value at once, which is why the empty string comes before
  // "hello". Later changes arrive inside the call that makes them, with no draining needed.
  auto subscription = r->menuBarText().subscribe([&](const std::string& text) { seen.push_back(text); });
  r->updateMenuBarText("hello");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "hello"}));
  std::vector<std::string> previews;
  auto previewSubscription = r->subscribePreviewText([&](const std::string& text) { previews.push_back(text); });
  r->setPreviewText("one");
  EXPECT_EQ(previews, (std::vector<std::string>{"", "one"}));
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(SpeechRecognizerTelemetryTest, ARecoveryEmptiesTheAttemptsRecordsAndTheRetryStartsThemAnew) {
  // A Dual session on a USB microphone running at the output device's rate,
  // which its start accepts.
  testsupport::DualHarness h;
  h.useDevices(transport::usb, 44100, 48000);
  h.desktop.time->advance(2);
  ASSERT_TRUE(h.start());
  // The path is looked up again at each use, so no reference to it is carried across the reset and
  // the retry.
  auto dual = [&h]() -> const DualPath& { return *h.r->session()->dual(); };
  ASSERT_TRUE(dual().formatStaleAccepted());
  // Kept now because the checks below deliver results into the first attempt's task after that
  // attempt has ended.
  auto firstTask = h.task();
  // Speech that neither recogniser makes anything of: the health probe
  // finds the engine stalled and resets the capture.
  for (int i = 0; i < 9; ++i) h.hear();
  ASSERT_EQ(dual().attemptTelemetry().tapCount, 9);
  // Small steps catch the moment of the reset, before the retry begins, since the emptied records
  // can be seen only in between. The ten-second limit turns a reset that never comes into a
  // failure instead of an endless loop.
  for (double waited = 0; h.linesStartingWith("DUAL_ENGINE_SOFT_RESET session=1 attempt=1 ").empty(); waited += 0.01) {
    ASSERT_LT(waited, 10.0) << "no reset";
    h.advance(0.01);
  }
  const uint64_t resetAt = h.desktop.time->uptimeNanoseconds();

  // Until the retry the record is empty, its start included.
  auto t = dual().attemptTelemetry();
  // Zero is the state between attempts. A late result from attempt 1 no longer matches it and can
  // be told apart as stale.
  EXPECT_EQ(dual().activeAttempt(), 0);
  EXPECT_EQ(t.attemptStartUptime, std::nullopt);
  EXPECT_EQ(t.tapCount, 0);
  EXPECT_EQ(dual().attemptPrimaryResultCount(), 0);
  // With no start time there is nothing to subtract from, and the result is -1 instead of a
  // duration.
  EXPECT_EQ(millisecondsSince(resetAt, t.attemptStartUptime), -1);
  EXPECT_FALSE(dual().formatStaleAccepted());
  // The first attempt's classic task was cancelled; what it still had under
  // way arrives anyway, and is dropped, the drop logged once per attempt.
  firstTask->deliverTextAfterCancel("late classic", false);
  firstTask->deliverTextAfterCancel("late classic again", false);
  h.desktop.time->runUntilIdle();
  // Two late texts arrived but one line is expected: the first sets a flag that silences the rest
  // for this attempt.
  EXPECT_EQ(h.count("DUAL_RESULT_DROPPED_STALE_CLASSIC session=1 attempt=1 activeAttempt=0 "), 1u);
  EXPECT_TRUE(dual().didLogStaleClassicDrop());

  // The retry begins attempt 2 with records of its own.
  for (double waited = 0; h.count("DUAL_START_BEGIN session=1 attempt=2 ") == 0; waited += 0.01) {
    ASSERT_LT(waited, 2.0) << "no retry";
    h.advance(0.01);
  }
  // The loop stopped at the step that logged the new start, so the clock still reads the attempt's
  // own start time.
  const uint64_t retryAt = h.desktop.time->uptimeNanoseconds();
  // The variable holds a copy from before the retry, so the records have to be read again.
  t = dual().attemptTelemetry();
  EXPECT_EQ(dual().activeAttempt(), 2);
  EXPECT_EQ(t.attemptStartUptime, retryAt);
  EXPECT_EQ(t.tapCount, 0);
  EXPECT_EQ(t.primaryResultCount, 0);
  // The flag starts afresh with attempt 2, so one more text from the same old task is logged
  // again, now against activeAttempt=2.
  EXPECT_FALSE(dual().didLogStaleClassicDrop());
  firstTask->deliverTextAfterCancel("late classic once more", false);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.count("DUAL_RESULT_DROPPED_STALE_CLASSIC session=1 attempt=1 activeAttempt=2 "), 1u);

  // The wait puts the first results exactly 300 ms after the attempt's start, the figure expected
  // for both recognisers below.
  h.advance(0.3);
  h.primary("one");
  h.say("one");
  h.say("one two");
  t = dual().attemptTelemetry();
  EXPECT_EQ(t.primaryResultCount, 1);
  // Two classic texts are counted, but the time recorded stays that of the first.
  EXPECT_EQ(t.classicResultCount, 2);
  EXPECT_EQ(millisecondsSince(t.firstPrimaryResultUptime, t.attemptStartUptime), 300);
  EXPECT_EQ(millisecondsSince(t.firstClassicResultUptime, t.attemptStartUptime), 300);
}

TEST(SpeechRecognizerTelemetryTest, AClassicOnlyDualSessionCountsNoResults) {
  testsupport::RecognizerHarness h;
  auto r = h.make();
  // The analyzer is not ready yet: the Dual session runs the classic recogniser alone.
  ASSERT_FALSE(r->isAnalyzerReady());
  ASSERT_TRUE(r->startListening());
  ASSERT_TRUE(r->session()->dual()->isClassicOnly());
  h.desktop.time->advance(0.2);
  // Two results are delivered, so counting classic results in this mode would give 2 and set a
  // first-result time. Both must stay untouched when the classic recogniser runs alone.
  for (const char* text : {"hello", "hello there"}) {
    h.classic->lastTask()->deliverText(text, false);
    h.desktop.time->runUntilIdle();
  }
  ASSERT_EQ(r->transcribedText().value(), "hello there") << "the results reached the session";
  auto t = r->session()->dual()->attemptTelemetry();
  EXPECT_EQ(t.primaryResultCount, 0);
  EXPECT_EQ(t.classicResultCount, 0);
  EXPECT_EQ(t.firstClassicResultUptime, std::nullopt);
}

}  // namespace
}  // namespace vk
