#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "RepeatedSessions.h"
#include "SessionHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk {
namespace {

using testsupport::FakeParakeetEngine;
using testsupport::SessionHarness;

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The whole road of one classic session: number, capture, preview and
// menu-bar text, stop, and exactly one finalisation with the final text.
TEST(SessionStartStopTest, OneClassicSessionFromStartToFinalisation) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.r->sessionID(), 1u);
  EXPECT_TRUE(h.r->isListening().value());
  EXPECT_EQ(h.linesStartingWith("TextInserter: captured target").size(), 1u);
  ASSERT_TRUE(h.task());
  ASSERT_TRUE(h.audioEngine());
  EXPECT_TRUE(h.audioEngine()->isRunning());
  EXPECT_TRUE(h.audioEngine()->hasTap());

  h.hear();
  h.hear();
  EXPECT_EQ(h.captureActiveCount, 1);
  EXPECT_EQ(h.task()->request()->audio()->appendedCount(), 2u);
  EXPECT_GT(h.r->audioLevel().value(), 0.03f);

  h.say("hello");
  h.say("hello world");
  EXPECT_EQ(h.r->previewText(), "hello world");
  EXPECT_EQ(h.r->transcribedText().value(), "hello world");
  EXPECT_EQ(h.r->menuBarText().value(), "hello world");
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "hello world");

  h.stop();
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.r->menuBarText().value(), "");
  EXPECT_EQ(h.r->audioLevel().value(), 0.0f);
  EXPECT_FALSE(h.audioEngine()->isRunning());
  EXPECT_FALSE(h.audioEngine()->hasTap());
  EXPECT_TRUE(h.task()->request()->audio()->isFinished());
  EXPECT_TRUE(h.finalization->calls.empty()) << "the final result is still to come";

  h.say("Hello world.", true);
  ASSERT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.finalization->finalized[0].session, 1u);
  EXPECT_EQ(h.finalization->finalized[0].committed, "Hello world.");
  h.advance(10);
  EXPECT_EQ(h.finalization->calls.size(), 1u) << "the safety timer was cancelled";

  auto lines = h.lines();
  EXPECT_EQ(count(lines, "startListening called, engine=Classic, isListening=false"), 1u);
  EXPECT_EQ(count(lines, "SpeechRecognizer: live output disabled; using final insert only"), 1u);
  EXPECT_EQ(count(lines, "SpeechRecognizer: session=1 draftMode=finalInsertOnly"), 1u);
  EXPECT_EQ(count(lines, "listening started"), 1u);
  EXPECT_EQ(count(lines, "Audio capture active (classic)"), 1u);
  EXPECT_EQ(count(lines, "stopListening, engine=Classic, text: 'hello world'"), 1u);
  EXPECT_EQ(count(lines, "classic isFinal, pasting"), 1u);
}

TEST(SessionStartStopTest, StartWhileListeningIsRefusedAndStopWhenIdleDoesNothing) {
  SessionHarness h;
  h.clearLines();
  h.r->stopListening();
  EXPECT_TRUE(h.lines().empty());

  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.start());
  EXPECT_EQ(h.r->sessionID(), 1u);
  EXPECT_EQ(h.classic->tasks().size(), 1u);
  EXPECT_EQ(h.linesStartingWith("startListening called, engine=Classic, isListening=true").size(), 1u);
}

// Results, timers and capture signals of an earlier session must not touch
// the session that runs now.
TEST(SessionStartStopTest, StaleCallbacksOfAnEarlierSessionChangeNothing) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  auto oldTask = h.task();
  // A buffer of session 1 that is still under way when session 2 runs.
  auto lateBuffer = h.audioEngine()->takeBufferInFlight();
  ASSERT_TRUE(lateBuffer);
  h.say("first session");
  h.stop();  // arms the safety timer of session 1
  ASSERT_TRUE(h.start());
  ASSERT_EQ(h.r->sessionID(), 2u);
  ASSERT_NE(h.task(), oldTask);
  h.hear();
  h.say("second");

  oldTask->deliverText("late partial", false);
  oldTask->deliverText("late final", true);
  h.desktop.time->runUntilIdle();
  lateBuffer();
  h.desktop.time->runUntilIdle();
  h.advance(5);

  EXPECT_EQ(h.r->previewText(), "second");
  EXPECT_EQ(h.r->session()->committedTranscriptText(), "second");
  EXPECT_TRUE(h.r->isListening().value());
  EXPECT_TRUE(h.finalization->finalized.empty());
  EXPECT_EQ(h.captureActiveCount, 1) << "only session 2's own";
}

TEST(SessionStartStopTest, CaptureActiveIsSignalledOncePerSessionAndNeverAfterTheStop) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  auto lateBuffer = h.audioEngine()->takeBufferInFlight();
  ASSERT_TRUE(lateBuffer);
  h.stop();
  lateBuffer();
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.captureActiveCount, 0);

  ASSERT_TRUE(h.start());
  for (int i = 0; i < 5; ++i) h.hear(i % 2 == 0);
  EXPECT_EQ(h.captureActiveCount, 1);
  h.stop();
  ASSERT_TRUE(h.start());
  h.hear();
  EXPECT_EQ(h.captureActiveCount, 2);
  EXPECT_EQ(h.linesStartingWith("Audio capture active (classic)").size(), 2u);
}

// The microphone runs free on its own thread while the main thread handles
// results, arms auto-stop and finally stops the session under it: whatever
// the two share must be atomic or locked (this test is for ThreadSanitizer).
TEST(SessionStartStopTest, AFreeRunningTapAndTheMainThreadShareOnlyGuardedState) {
  SessionHarness h;
  h.r->setAutoStopEnabled(true);
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  ASSERT_TRUE(h.start());
  // A first buffer in lock-step, so a slow audio thread never looks like a
  // dead microphone to the startup probe.
  h.hear();
  h.microphone->queue(sim::sineWave(300, 0.3f, 1.0, 48000));
  h.audioEngine()->play();
  int partials = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.audioEngine()->deliveredCount() < 60) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tap took " << h.audioEngine()->deliveredCount() << " buffers";
    h.desktop.time->runUntilIdle();
    if (partials < 20) h.say("word " + std::to_string(++partials));
    h.r->scheduleAutoStop(h.r->sessionID());
    h.advance(0.01);
  }
  h.r->stopListening();  // while the thread still has audio to deliver
  h.desktop.time->runUntilIdle();
  EXPECT_FALSE(h.r->isListening().value());
  EXPECT_EQ(h.captureActiveCount, 1);
  EXPECT_FALSE(h.audioEngine()->isRunning());
  EXPECT_GE(h.task()->request()->audio()->appendedCount(), 60u);
}

// A buffer already on its way when the session stops must not raise the
// level meter again.
TEST(SessionStartStopTest, TheLevelStaysDownAfterTheStop) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.microphone->queue(sim::sineWave(300, 0.3f, 0.02, 48000));
  h.audioEngine()->deliver(1);  // its level is posted, not yet applied
  h.r->stopListening();
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.r->audioLevel().value(), 0.0f);
}

// The start cancels what the previous session left and hands teardown to
// finalisation's clean-up, carrying the pre-capture engine only when primed.
TEST(SessionStartStopTest, StartCleansUpThePreviousSession) {
  SessionHarness h;
  ASSERT_TRUE(h.start());
  h.stop();
  EXPECT_TRUE(h.r->session()->safetyTimerPending());
  h.recordingBridge->activeSession = "1";
  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.r->session()->safetyTimerPending());
  EXPECT_EQ(h.recordingBridge->cancelReasons, std::vector<std::string>{"cancelAnyActiveSession session=1"});
  ASSERT_EQ(h.finalization->cleanups.size(), 2u);
  EXPECT_EQ(h.finalization->cleanups[1], (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(h.r->previewText(), "");
  EXPECT_FALSE(h.r->session()->didFinalize());
}

TEST(SessionStartStopTest, AHeldHotkeyEngineIsReusedOrResetByItsState) {
  struct Case {
    const char* name;
    // Brings the recogniser's engine into the state the start finds.
    std::function<void(SessionHarness&)> reach;
    bool primed;
    bool running;
    const char* line;
    bool keepsEngine;
  };
  const Case cases[] = {
      {"running pre-capture engine", [](SessionHarness& h) { h.r->prepareForHotkeyHold(); }, true, true,
       "AudioEngine: keeping running hotkey pre-capture engine (skip reset, engine=Dual)", true},
      // Choosing Dual primes the audio hardware and leaves the engine prepared.
      {"pre-prepared engine", [](SessionHarness& h) { h.r->setEngine(SpeechEngine::dual); }, false, false,
       "AudioEngine: keeping pre-prepared audio engine (skip reset, engine=Dual)", true},
      // A hold released early: the grace ran out and the ring went down.
      {"fresh capture",
       [](SessionHarness& h) {
         h.r->prepareForHotkeyHold();
         h.r->cancelHotkeyHoldPreparation();
         h.advance(pre_capture::holdReleaseGrace);
       },
       false, false, "AudioEngine: resetting audio engine for fresh hotkey capture (engine=Dual)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(SpeechEngine::dual);
    c.reach(h);
    h.desktop.time->runUntilIdle();
    auto engine = h.audioEngine();
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->isRunning(), c.running);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
    EXPECT_EQ(h.audioEngine() == engine, c.keepsEngine);
    ASSERT_FALSE(h.finalization->cleanups.empty());
    EXPECT_EQ(h.finalization->cleanups.back(), (std::array<bool, 3>{c.running, c.primed, c.primed}));
    engine->stop();
  }
}

TEST(SessionStartStopTest, AResetEngineIsReleasedOneSecondLater) {
  SessionHarness h(SpeechEngine::dual);
  ASSERT_TRUE(h.start());
  auto engine = h.audioEngine();
  ASSERT_TRUE(engine && engine->hasTap());
  std::weak_ptr<AudioEngine> old = engine;
  engine.reset();
  const size_t made = h.engines->madeCount();
  h.r->resetAudioEngine();
  EXPECT_FALSE(std::static_pointer_cast<sim::SimAudioEngine>(old.lock())->hasTap()) << "the session's tap came off";
  EXPECT_FALSE(old.lock()->isRunning());
  h.advance(0.99);
  EXPECT_FALSE(old.expired());
  h.advance(0.01);
  EXPECT_TRUE(old.expired()) << "the recogniser let go of it";
  h.stop();
  ASSERT_TRUE(h.start());
  EXPECT_GT(h.engines->madeCount(), made) << "the next session makes a new engine";
}

TEST(SessionStartStopTest, DualWithoutAReadyAnalyzerRunsAClassicOnlySession) {
  SessionHarness h(SpeechEngine::dual);
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.r->session()->dual()->isClassicOnly());
  EXPECT_EQ(h.linesStartingWith("Dual startup: analyzer not ready, falling back to classic-only session").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Dual fallback: classic-only session active").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Pre-warming the speech recogniser...").size(), 1u);
  h.say("two words");
  h.stop();
  EXPECT_TRUE(h.linesStartingWith("DUAL_STOP_SUMMARY").empty()) << "the classic stop path ends it";
  h.advance(1.25);
  EXPECT_EQ(h.finalization->finalized.size(), 1u);
  EXPECT_EQ(h.linesStartingWith("safety timeout fired (classic), pasting best effort").size(), 1u);
}

// Live Output opens a live-draft session; a stop in native mode asks the input
// method for its final-pass look with the best text there is.
TEST(SessionStartStopTest, DraftModeFollowsLiveOutputAndTheStopSealsNativeDrafts) {
  SessionHarness h;
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.recordingBridge->mode = DraftDeliveryMode::nativeMarkedText;
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.r->session()->allowLiveUpdates());
  EXPECT_EQ(h.recordingBridge->liveDictations, std::vector<uint64_t>{1});
  EXPECT_EQ(h.linesStartingWith("SpeechRecognizer: session=1 draftMode=nativeMarkedText").size(), 1u);
  h.hear();
  h.say("committed words");
  h.stop();
  ASSERT_EQ(h.recordingBridge->polishes.size(), 1u);
  EXPECT_EQ(h.recordingBridge->polishes[0].text, "committed words");
  EXPECT_FALSE(h.r->session()->allowLiveUpdates());

  h.recordingBridge->mode = DraftDeliveryMode::finalInsertOnly;
  ASSERT_TRUE(h.start());
  EXPECT_FALSE(h.r->session()->allowLiveUpdates());
  EXPECT_EQ(h.linesStartingWith("SpeechRecognizer: session=2 draftMode=finalInsertOnly").size(), 1u);
}

struct WarmupCase {
  const char* name;
  SpeechEngine engine;
  bool vocabulary;
  bool target;
  bool waits;
};

// Whether the start waits for the custom language model before the engine runs.
TEST(SessionStartStopTest, TheWarmupGateRunsOnlyForTheClassicRecogniserEngines) {
  const WarmupCase cases[] = {
      {"classic, nothing to build", SpeechEngine::classic, false, false, false},
      {"classic with vocabulary", SpeechEngine::classic, true, false, true},
      {"classic with a target", SpeechEngine::classic, false, true, true},
      {"dual with vocabulary", SpeechEngine::dual, true, false, true},
      {"Local AI with vocabulary", SpeechEngine::parakeetTDT, true, false, true},
      {"dictation with vocabulary", SpeechEngine::dictation, true, true, false},
      {"speechTranscriber with vocabulary", SpeechEngine::speechTranscriber, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Local AI runs its own engine, not the classic recogniser.
    auto localAI = std::make_shared<testsupport::FakeParakeetEngine>();
    SessionHarness h(c.engine, true, localAI);
    if (c.vocabulary) h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
    if (c.target) {
      h.frontApplication(42, "com.example.editor");
    }
    h.builder->exportSeconds = 0.2;
    // The analyzer engines and Local AI run their own recognisers, the others a classic one.
    auto recognizers = [&] {
      return h.classic->tasks().size() + h.analysis->analyzers().size() + localAI->seeds.size();
    };
    ASSERT_TRUE(h.r->startListening());
    EXPECT_EQ(recognizers() == 0, c.waits) << "started before startListening returned";
    h.advance(0.2);
    EXPECT_EQ(recognizers(), 1u);
    EXPECT_FALSE(h.r->session()->clmWarmupDeferred());
    EXPECT_TRUE(h.linesStartingWith("CLM warmup budget exceeded").empty());
    // A classic recogniser that waited for a vocabulary's model runs with it.
    if (c.waits && c.vocabulary && !h.classic->tasks().empty()) {
      EXPECT_TRUE(h.classic->tasks()[0]->request()->options.customizedLanguageModel);
    }
  }
}

TEST(SessionStartStopTest, ASlowModelStartsTheSessionAfterHalfASecondWithoutIt) {
  SessionHarness h;
  h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
  h.builder->exportSeconds = 3;
  ASSERT_TRUE(h.r->startListening());
  h.advance(0.49);
  EXPECT_TRUE(h.classic->tasks().empty());
  h.advance(0.01);
  ASSERT_EQ(h.classic->tasks().size(), 1u);
  EXPECT_EQ(h.r->sessionID(), 1u);
  EXPECT_TRUE(h.r->session()->clmWarmupDeferred());
  EXPECT_EQ(h.linesStartingWith("CLM warmup budget exceeded; starting session without blocking").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Classic: CLM warmup deferred for session; running without custom language model").size(),
            1u);
  h.hear();
  h.advance(5);
  EXPECT_EQ(h.classic->tasks().size(), 1u) << "the late preparation starts nothing";
}

TEST(SessionStartStopTest, ASessionStoppedDuringTheWarmupNeverStartsItsEngine) {
  SessionHarness h;
  h.parts.vocabularyStore->replaceTerms({"Kubernetes"}, {});
  h.builder->exportSeconds = 3;
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.recordingBridge->mode = DraftDeliveryMode::nativeMarkedText;
  ASSERT_TRUE(h.r->startListening());
  h.advance(0.2);
  h.r->stopListening();
  h.advance(5);
  EXPECT_TRUE(h.classic->tasks().empty());
  ASSERT_EQ(h.recordingBridge->polishes.size(), 1u);
  EXPECT_EQ(h.recordingBridge->polishes[0].text, "") << "nothing was heard";
}

// Local AI's partials make the committed text but no preview: the stop seals
// the draft with what the engine has.
TEST(SessionStartStopTest, TheStopSealsANativeDraftWithTheCommittedTextWhenThePreviewIsEmpty) {
  SessionHarness h(SpeechEngine::parakeetTDT, true, std::make_shared<FakeParakeetEngine>());
  h.desktop.defaults->set("speechRecognizer.liveOutputEnabled", true);
  h.recordingBridge->mode = DraftDeliveryMode::nativeMarkedText;
  ASSERT_TRUE(h.start());
  h.hear();
  h.localAI->onPartial("kept");
  h.desktop.time->runUntilIdle();
  ASSERT_EQ(h.r->previewText(), "");
  h.stop();
  ASSERT_EQ(h.recordingBridge->polishes.size(), 1u);
  EXPECT_EQ(h.recordingBridge->polishes[0].text, "kept") << "the committed text when the preview is empty";
}

struct UpkeepCase {
  const char* name;
  SpeechEngine engine;
  int sessionsBefore;
  // The final confidences, or whether the Local AI finals were empty, of the
  // last of the sessions before.
  std::vector<double> confidences;
  std::vector<bool> emptyFinals;
  std::optional<std::string> line;
};

// The pre-warm and the Local AI child are renewed periodically and early when
// they seem degraded; the counter rises before it is tested.
TEST(SessionStartStopTest, UpkeepRenewsThePrewarmAndTheLocalAIProcess) {
  const UpkeepCase cases[] = {
      {"25th session", SpeechEngine::dictation, 24, {}, {},
       "Transcriber prewarm invalidated: re-prewarm triggered: periodic (25 sessions)"},
      {"24th session", SpeechEngine::dictation, 23, {}, {}, std::nullopt},
      {"degraded confidence", SpeechEngine::dual, 0, {0.3, 0.3, 0.4, 0.4, 0.3}, {},
       "Transcriber prewarm invalidated: re-prewarm triggered: confidence degraded (avg=0.34)"},
      {"four low confidences", SpeechEngine::dual, 0, {0.1, 0.1, 0.1, 0.1}, {}, std::nullopt},
      {"50th Local AI session", SpeechEngine::parakeetTDT, 49, {}, {true, true},
       "ParakeetEngine: recycling process (periodic (50 sessions))"},
      {"four empty finals of five", SpeechEngine::parakeetTDT, 0, {}, {true, true, false, true, true},
       "ParakeetEngine: recycling process (empty output (4/5))"},
      {"three empty finals of five", SpeechEngine::parakeetTDT, 0, {}, {true, true, false, true, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool recycles = c.engine == SpeechEngine::parakeetTDT;
    SessionHarness h(c.engine, true, recycles ? std::make_shared<FakeParakeetEngine>() : nullptr);
    if (!recycles) {
      h.r->prewarmSpeechAnalyzer(*h.r->prewarmProfile(c.engine));
      h.desktop.time->runUntilIdle();
      ASSERT_TRUE(h.r->isAnalyzerReady());
    }
    const int before = std::max({c.sessionsBefore, static_cast<int>(c.confidences.size()),
                                 static_cast<int>(c.emptyFinals.size())});
    for (int i = 0; i < before; ++i) {
      ASSERT_TRUE(h.start());
      const size_t fromEnd = static_cast<size_t>(before - i);
      if (recycles) {
        const bool empty = fromEnd <= c.emptyFinals.size() && c.emptyFinals[c.emptyFinals.size() - fromEnd];
        testsupport::finishLocalAISession(h, empty ? "" : "words");
      } else {
        std::optional<double> confidence;
        if (fromEnd <= c.confidences.size()) confidence = c.confidences[c.confidences.size() - fromEnd];
        testsupport::finishAnalyzerSession(h, confidence);
      }
    }
    const std::string prefix = recycles ? "ParakeetEngine: recycling process" : "Transcriber prewarm invalidated";
    h.clearLines();
    ASSERT_TRUE(h.start());
    auto lines = h.linesStartingWith(prefix);
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], *c.line);
    std::optional<int> next;
    if (recycles) {
      // The count and the window of finals start over: three empty finals
      // recycle nothing, and the next recycle is the periodic one.
      testsupport::finishLocalAISession(h, "");
      next = testsupport::startsUntilLine(h, prefix, 60, [&h](int n) {
        testsupport::finishLocalAISession(h, n <= 2 ? "" : "words");
      });
      EXPECT_EQ(next, 50);
      EXPECT_EQ(h.linesStartingWith(prefix).back(), "ParakeetEngine: recycling process (periodic (50 sessions))");
    } else {
      EXPECT_TRUE(h.r->recentConfidences().empty());
      EXPECT_EQ(h.linesStartingWith("Pre-warming the speech recogniser...").size(), 1u);
      // The session count starts over with the renewed analyzer.
      testsupport::finishAnalyzerSession(h);
      next = testsupport::startsUntilLine(h, prefix, 30, [&h](int) { testsupport::finishAnalyzerSession(h); });
      EXPECT_EQ(next, 25);
      EXPECT_EQ(h.linesStartingWith(prefix).back(),
                "Transcriber prewarm invalidated: re-prewarm triggered: periodic (25 sessions)");
    }
  }
}

TEST(SessionStartStopTest, AStartCancelsAPendingDeepDisconnectRewarm) {
  SessionHarness h;
  bool rewarmed = false;
  h.r->beginDeepDisconnect(8, [&rewarmed] { rewarmed = true; });
  ASSERT_TRUE(h.start());
  h.advance(10);
  EXPECT_FALSE(rewarmed);
  EXPECT_FALSE(h.r->isDeepDisconnecting());
  EXPECT_EQ(
      h.linesStartingWith("Session started during deep disconnect; cold start path will create fresh connections").size(),
      1u);
}

}  // namespace
}  // namespace vk
