/*
 * Runs whole sessions through FinalizationHarness and checks what follows a final text: learning
 * from corrections, dropping the session, and releasing the speech framework after a run of low
 * confidences. A test first ends or finalizes its sessions, then calls the finalizer or advances
 * the simulated clock, and then reads the history, the vocabulary, the engine and the log lines.
 * Delayed work happens only when the clock is moved, so the advances are part of what is tested.
 * Recent confidences outlive the session that left them, which is why the disconnect tests build
 * up five sessions first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FinalizationHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk::testsupport {
namespace {

using ::testing::ElementsAre;

// Pins the app to the harness target and the time to a default value, so cases differ in their
// words alone.
Correction correction(const std::string& original, const std::string& corrected) {
  return Correction{original, corrected, std::string(FinalizationHarness::targetBundleID), WallTime{}};
}

// MARK: correction learning

TEST(FinalizeTeardownTest, KnownTermsAreRecordedButOnlyNewOnesLearned) {
  FinalizationHarness h;
  // Differs from the corrected "grafana" below only in case, which is enough for the term to count
  // as known.
  h.addManualTerms({"Grafana"});
  h.finalize(h.endSession("open graphana and prometheus"));
  std::vector<std::string> announced;
  // Registered after the session is finalized, so the list holds nothing but terms announced by
  // the corrections.
  h.r->setOnVocabularyLearned([&announced](const std::string& term) { announced.push_back(term); });
  // Lets work still due from the manual term and the session run out, so that the export count
  // below is a settled baseline.
  h.desktop.time->advance(1.0);
  const size_t exportsBefore = h.builder->exports.size();

  // Both corrections go in with one call; the result lists just the terms that were new to the
  // vocabulary.
  auto learned = h.finalizer->handleDetectedCorrections(
      {correction("graphana", "grafana"), correction("prometeus", "Prometheus")}, FinalizationHarness::targetBundleID);
  h.desktop.time->advance(1.0);

  EXPECT_THAT(learned, ElementsAre("Prometheus"));
  EXPECT_THAT(announced, ElementsAre("Prometheus"));
  ASSERT_EQ(h.history().size(), 1u);
  // The corrections land on the existing history entry rather than on a new one. The last field
  // tells whether the term was learned: false for the known "grafana", true for "Prometheus".
  EXPECT_THAT(h.history()[0].corrections,
              ElementsAre(CorrectionRecord{"graphana", "grafana", false}, CorrectionRecord{"prometeus", "Prometheus", true}));
  EXPECT_TRUE(h.logged("Correction detected: 'prometeus' → 'Prometheus' (autoAdded=true)"));
  // One new term means one more export; the correction to a known term adds none.
  EXPECT_EQ(h.builder->exports.size(), exportsBefore + 1);
  EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms().back().source, VocabularyTerm::Source::learned);
}

TEST(FinalizeTeardownTest, NothingIsLearnedWithAutoLearnOffOrARefusedTerm) {
  struct Case {
    const char* name;
    bool autoLearn;
    std::string corrected;
  };
  // The first case uses a word the previous test learns, so the setting alone stops it. The second
  // leaves the setting on and lets the store refuse a term of two letters.
  const std::vector<Case> cases = {
      {"auto-learn off", false, "Prometheus"},
      {"too short for the store", true, "Qt"},
  };
  for (const auto& c : cases) {
    FinalizationHarness h;
    h.desktop.defaults->set("appProfile.autoLearn", c.autoLearn);
    h.finalize(h.endSession("start prometheus"));
    const size_t exportsBefore = h.builder->exports.size();
    // No app is given here, and the correction is still recorded on the history entry.
    auto learned = h.finalizer->handleDetectedCorrections({correction("prometeus", c.corrected)}, std::nullopt);
    h.desktop.time->advance(1.0);
    EXPECT_TRUE(learned.empty()) << c.name;
    ASSERT_EQ(h.history().size(), 1u) << c.name;
    EXPECT_THAT(h.history()[0].corrections, ElementsAre(CorrectionRecord{"prometeus", c.corrected, false})) << c.name;
    // An unchanged vocabulary is not exported again.
    EXPECT_EQ(h.builder->exports.size(), exportsBefore) << c.name;
  }
}

TEST(FinalizeTeardownTest, TheDetectorReportsToTheSessionThatStartedIt) {
  FinalizationHarness h;
  h.finalize(h.endSession("please meet the grafana team at noon"));
  // The user fixes a word and copies the text back.
  h.desktop.pasteboard->setString("please meet the Graphite team at noon");
  // Nothing here calls handleDetectedCorrections: the detector started by the finalized session
  // has to find the changed word within these four simulated seconds.
  h.desktop.time->advance(4.0);
  ASSERT_EQ(h.history().size(), 1u);
  ASSERT_EQ(h.history()[0].corrections.size(), 1u);
  EXPECT_EQ(h.history()[0].corrections[0].corrected, "Graphite");
  EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms().back().text, "Graphite");
  // The app comes from the session that started the detector, since the pasteboard text carries
  // none.
  EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms().back().appUsage.count(FinalizationHarness::targetBundleID), 1u);
}

// MARK: session teardown

// Teardown drops the session with everything it held and ends what it
// started; the next one starts with nothing of it.
TEST(FinalizeTeardownTest, TeardownDropsTheSessionAndTheNextStartsFresh) {
  FinalizationHarness h(SpeechEngine::dual);
  h.enablePreviewSidecar();
  h.r->setAutoStopEnabled(true);
  // Turns true if the auto-stop still runs after the teardown.
  bool fired = false;
  h.r->setOnInternalStop([&fired] { fired = true; });
  const uint64_t id = h.begin(DraftDeliveryMode::accessibilityDraft);
  h.hear();
  // These eight words are followed by a shorter, unrelated text. Together they leave the classic
  // reset hints asserted below.
  h.classicSays("one two three four five six seven eights");
  h.classicSays("next words are here");
  // The primary's drafts: the second waits for the throttle.
  h.primary("pending one");
  h.primary("stop recording");
  // A final with a confidence and an alternative fills two more pieces of state: the confidence
  // summary and the primary's alternative texts.
  TranscriberResult final;
  final.text.runs = {{"good night", 0.5}};
  final.alternatives = {AttributedText{{{"good knight", std::nullopt}}}};
  final.isFinal = true;
  h.analyzer()->deliver(final);
  h.run();
  // A reference into the session that the teardown destroys, so it must not be used after
  // cleanupSession. The assertions on it prove that there is something to drop; without them the
  // checks on the next session could pass trivially.
  const RecognitionSession& old = *h.r->session();
  ASSERT_TRUE(old.stopPhrase().pendingPhrase());
  ASSERT_FALSE(old.dual()->classicResetHints().empty());
  ASSERT_FALSE(old.dual()->primaryAlternativeTexts().empty());
  ASSERT_TRUE(old.lastFinalConfidenceSummary());
  ASSERT_TRUE(old.drafts().pendingText());
  ASSERT_TRUE(old.autoStopPending());
  // Shared handles taken before the teardown, because the request and the input can no longer be
  // reached through the session afterwards.
  auto request = h.task()->request();
  auto input = h.analyzer()->input();

  h.stop();
  h.finalizer->cleanupSession(false, false, false);
  // A second teardown finds no session and must do no harm.
  h.finalizer->cleanupSession(false, false, false);
  // Gives a surviving auto-stop or draft flush two seconds to show itself.
  h.desktop.time->advance(2.0);
  EXPECT_EQ(h.r->session(), nullptr);
  EXPECT_TRUE(request->audio()->isFinished());
  EXPECT_TRUE(input->isFinished());
  EXPECT_FALSE(fired);

  // Seen before its engine path starts: the custom language model's warm-up
  // holds the start back.
  ASSERT_TRUE(h.r->startListening());
  ASSERT_NE(h.r->session(), nullptr);
  const RecognitionSession& s = *h.r->session();
  EXPECT_NE(s.id(), id);
  EXPECT_FALSE(s.stopPhrase().pendingPhrase());
  EXPECT_EQ(s.stopPhrase().hits(), 0);
  ASSERT_NE(s.dual(), nullptr);
  // The joined string is empty only if all three classic texts are empty.
  EXPECT_EQ(s.dual()->classicText() + s.dual()->classicBestText() + s.dual()->classicStitchedText(), "");
  EXPECT_FALSE(s.dual()->immediateFinalizeText());
  EXPECT_TRUE(s.dual()->primaryAlternativeTexts().empty());
  EXPECT_TRUE(s.dual()->classicResetHints().empty());
  EXPECT_FALSE(s.lastFinalConfidenceSummary());
  EXPECT_FALSE(s.caps().newlineBefore());
  EXPECT_FALSE(s.dual()->primaryStream().input);
  EXPECT_FALSE(s.sessionUsedPreviewSidecar() || s.previewSidecarActive() || s.dual()->isClassicOnly());
  EXPECT_FALSE(s.drafts().pendingText());
  EXPECT_FALSE(s.autoStopPending());
}

TEST(FinalizeTeardownTest, TeardownFlagsDecideAboutTheRunningEngine) {
  // The first flag decides whether the audio engine keeps running; the tap goes in both cases.
  for (bool keepRunning : {false, true}) {
    FinalizationHarness h;
    h.begin();
    // Held here so that the engine can still be inspected after the session is gone.
    auto engine = h.engines->lastEngine();
    ASSERT_TRUE(engine && engine->isRunning() && engine->hasTap(0));
    auto audio = h.task()->request()->audio();
    h.finalizer->cleanupSession(keepRunning, false, false);
    EXPECT_EQ(engine->isRunning(), keepRunning);
    EXPECT_FALSE(engine->hasTap(0));
    // The recogniser's tap is gone: the microphone feeds nothing any more.
    const size_t appended = audio->appendedCount();
    // The duration of 512 / 48000 s at 48000 Hz makes 512 samples, enough for the one buffer
    // delivered next.
    h.microphone->queue(sim::sineWave(300, 0.3f, 512.0 / 48000.0, 48000));
    engine->deliver(1);
    h.run();
    EXPECT_EQ(audio->appendedCount(), appended);
    // With keepRunning true the teardown leaves the engine on, so the test has to stop it.
    engine->stop();
  }
}

// MARK: deep disconnect

TEST(FinalizeTeardownTest, DeepDisconnectNeedsFiveLowConfidencesOnAnAnalyzerEngine) {
  struct Case {
    const char* name;
    SpeechEngine engine;
    std::vector<double> confidences;
    bool disconnects;
  };
  // The average must lie below 0.45, as 0.449 does and 0.45 itself does not, and five values are
  // needed: four very low ones change nothing.
  const std::vector<Case> cases = {
      {"average exactly 0.45", SpeechEngine::dual, {0.45, 0.45, 0.45, 0.45, 0.45}, false},
      {"average 0.449", SpeechEngine::dual, {0.449, 0.449, 0.449, 0.449, 0.449}, true},
      {"only four values", SpeechEngine::dual, {0.1, 0.1, 0.1, 0.1}, false},
      {"dictation", SpeechEngine::dictation, {0.1, 0.1, 0.1, 0.1, 0.1}, true},
      {"speech transcriber", SpeechEngine::speechTranscriber, {0.1, 0.1, 0.1, 0.1, 0.1}, true},
      {"local AI never", SpeechEngine::parakeetTDT, {0.1, 0.1, 0.1, 0.1, 0.1}, false},
  };
  for (const auto& c : cases) {
    // Only analyzer sessions rate their words; Local AI shares the
    // SpeechTranscriber's pre-warm, so its values stay when it is chosen.
    const bool viaTranscriber = c.engine == SpeechEngine::parakeetTDT;
    FinalizationHarness h(viaTranscriber ? SpeechEngine::speechTranscriber : c.engine);
    // Sessions finished without a text do not disconnect by themselves, so all values are still
    // there when the test makes the call.
    for (double value : c.confidences) h.finishWithConfidence(value);
    if (viaTranscriber) {
      h.r->setEngine(c.engine);
      h.run();
    }
    ASSERT_EQ(h.r->recentConfidences(), c.confidences) << c.name;
    // An engine must exist first, or its absence after the call would prove nothing.
    ASSERT_TRUE(h.engines->lastEngine()) << c.name;
    h.finalizer->deepDisconnectIfDegraded();
    EXPECT_EQ(h.r->isDeepDisconnecting(), c.disconnects) << c.name;
    EXPECT_EQ(h.engines->lastEngine() == nullptr, c.disconnects) << c.name;
    // A disconnect uses up the values, so the next one needs five new ones.
    EXPECT_EQ(h.r->recentConfidences().empty(), c.disconnects) << c.name;
    EXPECT_EQ(h.loggedCount("Deep disconnect: confAvg="), c.disconnects ? 1u : 0u) << c.name;
  }
}

TEST(FinalizeTeardownTest, ChoosingClassicDropsTheValuesSoNothingIsReleased) {
  // Classic sessions never rate their words, so what analyzer sessions left
  // must not release a classic user's speech framework.
  FinalizationHarness h(SpeechEngine::dual);
  for (int i = 0; i < 5; ++i) h.finishWithConfidence(0.1);
  ASSERT_EQ(h.r->recentConfidences().size(), 5u);
  // Unlike the switch to Local AI in the test above, this one clears the recent values.
  h.r->setEngine(SpeechEngine::classic);
  h.run();
  EXPECT_TRUE(h.r->recentConfidences().empty());
  ASSERT_TRUE(h.engines->lastEngine());
  h.finalizer->deepDisconnectIfDegraded();
  EXPECT_FALSE(h.r->isDeepDisconnecting());
  EXPECT_TRUE(h.engines->lastEngine());
  EXPECT_EQ(h.loggedCount("Deep disconnect"), 0u);
}

TEST(FinalizeTeardownTest, DeepDisconnectLineAndNoSecondOneWhileItLasts) {
  FinalizationHarness h(SpeechEngine::dual);
  // The sum is 1.2, and 1.2 / 5 gives the 0.240 of the log line.
  for (double value : {0.2, 0.3, 0.2, 0.3, 0.2}) h.finishWithConfidence(value);
  h.finalizer->deepDisconnectIfDegraded();
  EXPECT_TRUE(h.logged("Deep disconnect: confAvg=0.240 — releasing the transcribers and the classic recogniser"));
  // Just short of the 8.0 s re-warm delay; the 0.1 s further down completes it.
  h.desktop.time->advance(7.9);
  // Nothing a session leaves while the speech framework is released starts a second one.
  h.finalizer->deepDisconnectIfDegraded();
  // The prefix includes "confAvg=" because the re-warm line also begins with "Deep disconnect".
  EXPECT_EQ(h.loggedCount("Deep disconnect: confAvg="), 1u);
  EXPECT_TRUE(h.r->isDeepDisconnecting());
  h.desktop.time->advance(0.1);
  EXPECT_FALSE(h.r->isDeepDisconnecting());
  EXPECT_TRUE(h.logged("Deep disconnect: re-warming after 8.0s delay"));
}

TEST(FinalizeTeardownTest, RewarmPrewarmsTheProfileOfTheEngine) {
  struct Case {
    SpeechEngine engine;
    DualPrimaryEngineMode primaryMode;
    std::optional<SpeechAnalyzerPrewarmProfile> profile;
  };
  using P = SpeechAnalyzerPrewarmProfile;
  // The primary mode matters for the dual engine alone. The single-engine cases pair each engine
  // with the opposite mode to show that it is ignored.
  const std::vector<Case> cases = {
      {SpeechEngine::dual, DualPrimaryEngineMode::speechTranscriber, P::speechTranscriber},
      {SpeechEngine::dual, DualPrimaryEngineMode::dictationTranscriber, P::dictationTranscriber},
      {SpeechEngine::dictation, DualPrimaryEngineMode::speechTranscriber, P::dictationTranscriber},
      {SpeechEngine::speechTranscriber, DualPrimaryEngineMode::dictationTranscriber, P::speechTranscriber},
      {SpeechEngine::classic, DualPrimaryEngineMode::dictationTranscriber, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only an analyzer engine disconnects; the classic one is chosen afterwards.
    FinalizationHarness h(usesSpeechAnalyzer(c.engine) ? c.engine : SpeechEngine::dual, true, c.primaryMode);
    ASSERT_EQ(h.r->dualPrimaryMode(), c.primaryMode);
    for (int i = 0; i < 5; ++i) h.finishWithConfidence(0.1);
    h.finalizer->deepDisconnectIfDegraded();
    // The engine changes while the disconnect lasts, so the re-warm has to go by the engine chosen
    // at its end.
    if (h.r->engine() != c.engine) h.r->setEngine(c.engine);
    h.desktop.time->runUntilIdle();
    // Earlier pre-warm lines would otherwise be counted with the one from the re-warm.
    h.clearLines();
    h.desktop.time->advance(8.0);
    EXPECT_EQ(h.r->analyzerPrewarmProfile(), c.profile) << rawValue(c.engine);
    EXPECT_EQ(h.loggedCount("Pre-warming the speech recogniser..."), c.profile ? 1u : 0u) << rawValue(c.engine);
  }
}

TEST(FinalizeTeardownTest, FinalizedSessionsDisconnectAfterTheirTeardown) {
  FinalizationHarness h(SpeechEngine::dictation);
  for (int i = 0; i < 4; ++i) h.finishWithConfidence(0.2);
  // Four low values are one short, so the next session decides.
  ASSERT_FALSE(h.r->isDeepDisconnecting());
  // This session has a text and goes through finalization, which makes the disconnect check
  // itself; the test never calls it.
  h.finishWithConfidence(0.2, "hello there");
  EXPECT_TRUE(h.r->isDeepDisconnecting());
  EXPECT_EQ(h.history().size(), 1u);
}

}  // namespace
}  // namespace vk::testsupport
