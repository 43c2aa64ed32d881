/*
 * Runs the finalisation of a stopped session from the text its engines heard to the text in the
 * target's field, and checks what that leaves behind: log lines, bridge calls, the field and the
 * history record. The usual path is to begin a session, let the engines hear something, stop it,
 * then finalise and move virtual time on one second so that the insertion task can finish. Tests
 * that care about the moment in between call finalizePaste directly and look before moving the
 * clock. Table tests build a new harness for each case, so settings, vocabulary and history don't
 * carry over. Log lines are matched word for word or by prefix, so rewording one in the product
 * breaks tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FinalizationHarness.h"
#include "finalization/PolicyTestWords.h"
#include "platform/FileIO.h"
#include "recognition/dual/DualPath.h"
#include "textprocessing/CustomLanguageModelManager.h"

namespace vk::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testwords::words;

// MARK: guards

// A session that has ended is gone: a late call for it changes nothing.
TEST(FinalizePipelineTest, ALateCallForAnOlderSessionTouchesNothing) {
  FinalizationHarness h;
  const uint64_t old = h.endSession("first words");
  h.finalize(old);
  // From here the old number is stale. The second finalize must stop at the session check, or it
  // would mark the new session as finalised or add a second history record.
  h.startNewerSession();
  h.finalize(old);
  EXPECT_TRUE(h.logged("finalizePaste skipped: stale session"));
  EXPECT_FALSE(h.r->session()->didFinalize());
  EXPECT_EQ(h.fieldText(), "first words");
  EXPECT_EQ(h.history().size(), 1u);
}

TEST(FinalizePipelineTest, ASecondCallForTheSameSessionStartsNoSecondTask) {
  FinalizationHarness h;
  const uint64_t session = h.endSession("hello there");
  // No time passes between this call and the next, so the first task has not been given its second
  // to insert. The repeat has to be turned away by a mark set within the first call, not by the
  // task having finished.
  h.finalizer->finalizePaste(session);
  h.finalize(session);
  EXPECT_TRUE(h.logged("finalizePaste skipped: already finalized"));
  EXPECT_EQ(h.loggedCount("TextInserter: inserting"), 1u);
  EXPECT_EQ(h.history().size(), 1u);
}

TEST(FinalizePipelineTest, LiveDraftWorkStopsWhenTheSessionIsFinalized) {
  FinalizationHarness h;
  // With a preview sidecar the session keeps pushing drafts after the stop.
  h.enablePreviewSidecar();
  const uint64_t session = h.endSession("hello", DraftDeliveryMode::accessibilityDraft);
  ASSERT_TRUE(h.r->session()->allowLiveUpdates());
  ASSERT_TRUE(h.sidecar());
  h.sidecar()->deliverText("hello", false);
  h.sidecar()->deliverText("held back", false);
  // Its final shows in the preview but offers no draft.
  h.sidecar()->deliverText("hello there", true);
  h.desktop.time->runUntilIdle();
  // Proves there is a draft waiting to be dropped. Without it the checks after finalizePaste would
  // also pass for a session that had nothing pending.
  ASSERT_EQ(h.r->session()->drafts().pendingText(), "held back");
  h.finalizer->finalizePaste(session);
  // Checked before the clock moves: live updates end and the pending draft goes within the call
  // itself, not later in the task.
  EXPECT_FALSE(h.r->session()->allowLiveUpdates());
  EXPECT_FALSE(h.r->session()->drafts().pendingText());
  // Gives a draft timer that outlived the finalisation time to fire, so that its mark call would
  // show up in the bridge's record.
  h.desktop.time->advance(1.0);
  const auto& calls = h.finalizeBridge->calls;
  const bool ran = std::count(calls.begin(), calls.end(), "mark " + std::to_string(session) + " 'held back'") > 0;
  EXPECT_FALSE(ran);
}

// MARK: echoes

TEST(FinalizePipelineTest, EchoStrippingDependsOnEngineConfidenceAndRepeatLength) {
  // Dual's primary ends with its text rated `confidence` (none: unrated),
  // then empty runs that weigh one token each at the given confidences, so the
  // summary lands exactly on a bound.
  struct Case {
    const char* name;
    SpeechEngine engine;
    std::optional<double> confidence;
    std::vector<double> extraTokens;
    std::string text;
    bool stripped;
  };
  // Expands pairs of count and value into a flat list: {{13, 1.0}, {3, 0.0}} becomes thirteen ones
  // followed by three zeros.
  const auto tokens = [](std::initializer_list<std::pair<int, double>> groups) {
    std::vector<double> out;
    for (const auto& [count, value] : groups) out.insert(out.end(), static_cast<size_t>(count), value);
    return out;
  };
  // The four words of "we we go now" at 0.5 add 2 to the sum and 4 to the weight, and don't count
  // as low. The first bound case is therefore (2 + 13) / (4 + 13 + 3) = 15/20, the second (2 + 16
  // + 0.75) / (4 + 16 + 1 + 4) = 18.75/25. Dual keeps a doubled word when the average is at least
  // 0.75 and the low share at most 0.15. A triple goes whatever the rating, and classic needs no
  // rating to keep a double.
  const std::vector<Case> cases = {
      {"classic keeps a doubled word", SpeechEngine::classic, std::nullopt, {}, "we we go now", false},
      {"classic strips a word said three times", SpeechEngine::classic, std::nullopt, {}, "we we we go now", true},
      // average 15/20 = 0.75, low 3/20 = 0.15
      {"dual at both bounds keeps it", SpeechEngine::dual, 0.5, tokens({{13, 1.0}, {3, 0.0}}), "we we go now", false},
      // average 18.75/25 = 0.75, low 4/25 = 0.16
      {"dual just past the low bound strips", SpeechEngine::dual, 0.5, tokens({{16, 1.0}, {1, 0.75}, {4, 0.0}}),
       "we we go now", true},
      {"dual below the average bound strips", SpeechEngine::dual, 0.74, {}, "we we go now", true},
      {"dual without a summary strips", SpeechEngine::dual, std::nullopt, {}, "we we go now", true},
      {"dual strips a triple however sure", SpeechEngine::dual, 0.99, {}, "we we we go now", true},
      {"dictation strips", SpeechEngine::dictation, std::nullopt, {}, "we we go now", true},
      {"local AI strips", SpeechEngine::parakeetTDT, std::nullopt, {}, "we we go now", true},
  };
  for (const auto& c : cases) {
    FinalizationHarness h(c.engine);
    h.begin();
    // Dual gets its text as rated runs in a final result, because the rating decides the outcome
    // there. The other engines get plain text.
    if (c.engine == SpeechEngine::dual) {
      std::vector<AttributedRun> runs = {{c.text, c.confidence}};
      for (double value : c.extraTokens) runs.push_back({"", value});
      h.primary(runs, true);
    } else {
      h.primary(c.text);
    }
    // The session is still running, so endSession("") starts no new one and feeds no more text. It
    // just stops the session with what was heard above. Later tests rely on this too.
    h.finalize(h.endSession(""));
    EXPECT_EQ(h.loggedCount("EchoStripper: '"), c.stripped ? 1u : 0u) << c.name;
    // Exactly one of the two lines must appear, which tells a deliberate skip from a stripper that
    // was not reached.
    EXPECT_EQ(h.logged("EchoStripper: skipped (high-confidence / non-severe repetition)"), !c.stripped) << c.name;
  }
}

// MARK: the classic text of a Dual session

TEST(FinalizePipelineTest, AnImmediateClassicFinalCapturedAtTheStopOutweighsOtherLaterWords) {
  // The classic side has heard 13 words when the user stops with the primary
  // still silent, so the stop keeps them as the immediate final; then the
  // classic side turns to 24 other words and the primary speaks after all,
  // before anything finalises the session.
  FinalizationHarness h(SpeechEngine::dual);
  h.begin();
  h.primary("");
  h.classicSays(words(13, "i"));
  h.stop();
  ASSERT_TRUE(h.logged("Dual: captured classic fallback at stop"));
  ASSERT_TRUE(h.r->session()->dual()->immediateFinalizeText());
  // These 24 words are both newer and longer than the 13 captured at the stop, so choosing by age
  // or by length would put them in the record instead.
  h.classicSays(words(24, "c"));
  h.primary("the primary heard something else entirely");
  h.finalizer->finalizePaste(h.r->sessionID());
  // The captured text is used up inside finalizePaste, before the clock moves, so it cannot be
  // applied a second time.
  EXPECT_FALSE(h.r->session()->dual()->immediateFinalizeText());
  h.desktop.time->advance(1.0);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].classicTextRaw, words(13, "i"));
}

// MARK: engine decision

TEST(FinalizePipelineTest, DualWithoutPrimaryResultFallsBackToClassicWholesale) {
  FinalizationHarness h(SpeechEngine::dual);
  // Shares a word with the classic text, so the vocabulary merge has a term to consider and the
  // skip logged below is a real choice.
  h.addManualTerms({"Marketing Cloud"});
  // The session starts on the classic recogniser alone, which hears the
  // first words; a silent microphone sends it into a recovery that restarts
  // it with both engines, whose primary then says nothing.
  h.r->invalidateAnalyzerPrewarm("test", false);
  h.microphone->setSuspended(true);
  h.begin();
  ASSERT_TRUE(h.r->session()->dual()->isClassicOnly());
  h.classicSays("send the quarterly report");
  // Moves in steps of 10 ms, at most 5 s of virtual time, and stops at the first trigger so the
  // microphone can come back before the restart. If the trigger does not come, the assertion after
  // the loop fails instead of the test hanging.
  for (int tick = 0; tick < 500 && h.loggedCount("DUAL_RECOVERY_TRIGGER") == 0; ++tick) h.desktop.time->advance(0.01);
  ASSERT_EQ(h.loggedCount("DUAL_RECOVERY_TRIGGER session=1 "), 1u);
  h.microphone->setSuspended(false);
  h.desktop.time->advance(0.5);
  ASSERT_EQ(h.loggedCount("DUAL_START_END session=1 "), 1u);
  // The restart must have brought the primary in. Still on classic alone, the session would not
  // test an empty primary result.
  ASSERT_FALSE(h.r->session()->dual()->isClassicOnly());
  h.hear();
  const std::string classic = "send the quarterly report to the marketing team today";
  h.classicSays(classic);
  h.finalize(h.endSession(""));

  EXPECT_TRUE(h.logged("finalizePaste: clearing Classic-sourced UI preview from primary (0 primary results)"));
  EXPECT_TRUE(h.logged("Merge: skipped vocabulary merge (primary-empty classic fallback)"));
  EXPECT_TRUE(h.logged("AI transform: relaxed term protection for primary-empty classic fallback"));
  EXPECT_EQ(h.loggedCount("DUAL_DECISION_TRACE selectedPrimary=primary useClassic=true reason=primary_empty "), 1u);
  EXPECT_THAT(h.fieldText(), HasSubstr("quarterly report to the marketing team today"));
  ASSERT_EQ(h.history().size(), 1u);
  const SessionRecord& record = h.history()[0];
  // The primary delivered nothing, yet its raw text is not empty: it holds what the classic
  // recogniser heard before the restart. That is why the log speaks of a classic-sourced preview
  // and counts 0 primary results.
  EXPECT_EQ(record.primaryTextRaw, "send the quarterly report");
  EXPECT_EQ(record.classicTextRaw, classic);
  EXPECT_EQ(record.selectedSource, "classic");
  EXPECT_EQ(record.decisionReason, "primary_empty");
  // A forced fallback still records its features and classic score, unlike the list fusion below,
  // which leaves the features unset.
  EXPECT_TRUE(record.decisionFeatures);
  EXPECT_TRUE(record.decisionScoreClassic);
}

TEST(FinalizePipelineTest, DualDecisionLinesWriteMissingNumbersAsNil) {
  FinalizationHarness h(SpeechEngine::dual);
  h.begin();
  h.classicSays("meet me at the station at noon");
  // The primary's words arrive as plain text without ratings, so there is no confidence to average
  // and the line must say nil rather than 0, which would read as a very poor result.
  h.finalize(h.endSession("meet me at the station at noon"));
  const auto decision = h.linesStartingWith("Dual decision: ");
  ASSERT_EQ(decision.size(), 1u);
  EXPECT_THAT(decision[0], HasSubstr(" confAvg=nil confLow=nil "));
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].selectedSource, "primary");
}

TEST(FinalizePipelineTest, NumberedListsOfBothEnginesAreFusedWithoutDecision) {
  FinalizationHarness h(SpeechEngine::dual);
  h.begin();
  h.classicSays("1. buy milk\n2. call the bank\n3. book the flight");
  // Both engines hear the same three numbered items. Fusion then settles the text before the
  // decision step, hence no decision line and no features in the record.
  h.finalize(h.endSession("1. buy milk\n2. call the bank\n3. book the flight"));
  EXPECT_EQ(h.loggedCount("Dual fusion: mode=numbered_line_fusion "), 1u);
  EXPECT_EQ(h.loggedCount("Dual decision: "), 0u);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].selectedSource, "fused");
  EXPECT_EQ(h.history()[0].decisionReason, "numbered_line_fusion");
  EXPECT_FALSE(h.history()[0].decisionFeatures);
}

TEST(FinalizePipelineTest, SingleEngineSessionsRecordNoDecision) {
  for (SpeechEngine engine : {SpeechEngine::classic, SpeechEngine::dictation, SpeechEngine::parakeetTDT}) {
    FinalizationHarness h(engine);
    h.finalize(h.endSession("the engine heard this"));
    EXPECT_EQ(h.loggedCount("Dual decision: "), 0u) << rawValue(engine);
    ASSERT_EQ(h.history().size(), 1u) << rawValue(engine);
    const SessionRecord& record = h.history()[0];
    EXPECT_EQ(record.engine, rawValue(engine));
    // The fields are optional, so the negated chain holds only if all six are unset. An empty
    // string in one of them would count as recorded and fail.
    EXPECT_FALSE(record.primaryTextRaw || record.classicTextRaw || record.selectedSource || record.decisionReason ||
                 record.decisionFeatures || record.decisionScoreClassic)
        << rawValue(engine);
  }
}

TEST(FinalizePipelineTest, ConfidenceWindowKeepsTheFiveNewestAverages) {
  FinalizationHarness h(SpeechEngine::dictation);
  // Finishing without text still adds an average to the window but inserts nothing, so five
  // sessions fill it cheaply.
  for (double value : {0.1, 0.2, 0.3, 0.4, 0.5}) h.finishWithConfidence(value);
  // With the analyzer not ready the next start leaves the low values alone.
  h.r->invalidateAnalyzerPrewarm("test", false);
  // The sixth average pushes out the oldest, 0.1. The rest keep their order, oldest first.
  h.finishWithConfidence(0.9, "good morning");
  EXPECT_THAT(h.r->recentConfidences(), ElementsAre(0.2, 0.3, 0.4, 0.5, 0.9));
}

// MARK: draft rescue

TEST(FinalizePipelineTest, ALongerPreviewDraftIsRescuedExceptForTypedDrafts) {
  for (DraftDeliveryMode mode : {DraftDeliveryMode::finalInsertOnly, DraftDeliveryMode::eventTypedDraft}) {
    FinalizationHarness h;
    h.finalizeBridge->commitDelivers = true;
    h.enablePreviewSidecar();
    const uint64_t session = h.endSession("I want to go to the", mode);
    // A precondition of the rescue case: the preview has to come from a session that ran the
    // sidecar.
    ASSERT_TRUE(h.r->session()->sessionUsedPreviewSidecar());
    // The preview begins with the 19 characters the engine committed and runs on to 43, so it is
    // the same sentence carried further, not a different one.
    h.r->setPreviewText("I want to go to the store and buy some milk");
    h.finalize(session);
    const bool rescued = mode != DraftDeliveryMode::eventTypedDraft;
    EXPECT_EQ(h.logged("Finalize rescue: keeping longer preview draft (previewLength=43, finalLength=19)"), rescued)
        << rawName(mode);
    ASSERT_EQ(h.history().size(), 1u);
    // "milk" occurs in the preview alone, so finding it shows which of the two texts was pasted.
    EXPECT_EQ(h.history()[0].pastedText.find("milk") != std::string::npos, rescued) << rawName(mode);
  }
}

// MARK: vocabulary merge

TEST(FinalizePipelineTest, LocalAIMergesVocabularyOnItsOwn) {
  FinalizationHarness h(SpeechEngine::parakeetTDT);
  h.addManualTerms({"Kubernetes"});
  // One extra letter separates the heard word from the term, so the fuzzy match has to find it. An
  // exact lookup would not.
  h.finalize(h.endSession("deploy to kuberneties tonight"));
  EXPECT_TRUE(h.logged("Merge (Parakeet standalone): 'kuberneties' -> 'Kubernetes'"));
  EXPECT_TRUE(h.logged("Merge result (Parakeet standalone): 'deploy to Kubernetes tonight'"));
  // The merge must not come by way of Dual's decision. Its own "Parakeet standalone" log prefix
  // tells it from the Dual merge tested next.
  EXPECT_EQ(h.loggedCount("Dual decision: "), 0u);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_THAT(h.history()[0].mergeSubstitutions, ElementsAre("kuberneties → Kubernetes"));
  EXPECT_THAT(h.fieldText(), HasSubstr("Kubernetes"));
}

TEST(FinalizePipelineTest, VocabularyMergeRunsOnlyWhereItBelongs) {
  struct Case {
    const char* name;
    SpeechEngine engine;
    bool classicOnly;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"two-engine Dual", SpeechEngine::dual, false, true},
      {"classic-only Dual", SpeechEngine::dual, true, false},
      {"classic", SpeechEngine::classic, false, false},
      {"dictation", SpeechEngine::dictation, false, false},
  };
  for (const auto& c : cases) {
    FinalizationHarness h(c.engine);
    h.addManualTerms({"Kubernetes"});
    const std::string heard = "deploy to kuberneties tonight";
    // Without a ready analyzer Dual runs the classic recogniser alone.
    if (c.classicOnly) h.r->invalidateAnalyzerPrewarm("test", false);
    h.begin();
    const DualPath* dual = h.r->session()->dual();
    // dual() is null for a single engine, so the left side is then false and matches classicOnly.
    // The check also catches a two-engine case that fell back to classic alone and would pass for
    // the wrong reason.
    ASSERT_EQ(dual && dual->isClassicOnly(), c.classicOnly) << c.name;
    if (c.classicOnly)
      h.classicSays(heard);
    else if (c.engine == SpeechEngine::dual)
      h.primary({{heard, 0.95}}, true);
    else
      h.primary(heard);
    h.finalize(h.endSession(""));
    EXPECT_EQ(h.logged("Merge: 'kuberneties' -> 'Kubernetes'"), c.merges) << c.name;
    ASSERT_EQ(h.history().size(), 1u) << c.name;
    EXPECT_EQ(h.history()[0].mergeSubstitutions.size(), c.merges ? 1u : 0u) << c.name;
  }
}

// A vocabulary longer than a model takes (a legacy list of millions) is
// looked through by its highest-ranked terms only, the ones its model was
// built from: a dictation's finalisation costs the same whatever it holds.
TEST(FinalizePipelineTest, OfALongVocabularyOnlyTheHighestRankedTermsAreMerged) {
  struct Case {
    const char* name;
    int usage;
    bool merges;
  };
  const Case cases[] = {
      {"unused and stored last: outside the model's terms", 0, false},
      {"used: among the highest-ranked", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizationHarness h(SpeechEngine::dual);
    std::string file = "[";
    // Fills the model's limit with unused terms, so Kubernetes is one too many. At usage 0 it ties
    // with them, comes last in the file and is cut. At usage 3 it ranks above them and gets in.
    // Each filler ends with a comma, which stays valid JSON because Kubernetes closes the array.
    for (size_t i = 0; i < CustomLanguageModelManager::maxModelTerms; ++i)
      file += R"({"text":"Zorb)" + std::to_string(i) + R"(","usageCount":0,"source":"manual","appUsage":{}},)";
    file += R"({"text":"Kubernetes","usageCount":)" + std::to_string(c.usage) +
            R"(,"source":"manual","appUsage":{}}])";
    ASSERT_TRUE(writeFileAtomically(h.desktop.folders->applicationSupport() / "vocabulary_v2.json", file));
    h.parts.vocabularyStore->load();
    // Loading keeps the whole list, one term over the limit. The missing merge in the first case
    // is therefore due to ranking, not to a term lost on load.
    ASSERT_EQ(h.parts.vocabularyStore->vocabularyTerms().size(), CustomLanguageModelManager::maxModelTerms + 1);
    h.begin();
    // A long vocabulary's fuzzy pass looks only at words the classic text lacks.
    h.classicSays("deploy to cooper net is tonight");
    h.primary({{"deploy to kuberneties tonight", 0.95}}, true);
    h.finalize(h.endSession(""));
    EXPECT_EQ(h.logged("Merge: 'kuberneties' -> 'Kubernetes'"), c.merges);
  }
}

// MARK: writing mode

TEST(FinalizePipelineTest, AProfileModeAppliesForOneCallAndTheUserModeComesBack) {
  struct Case {
    const char* name;
    std::optional<std::string> storedMode;
    std::optional<std::string> profileMode;
    std::string modeAfter;
    std::string aiOutcome;
  };
  // The outcome names the mode that was in force. Code is bypassed as codeContext before the model
  // is asked for, while general gets as far as the unavailable model and reports aiUnavailable.
  // "shouting" is no known mode, so the stored one stays.
  const std::vector<Case> cases = {
      {"code over an absent setting", std::nullopt, "code", "general", "codeContext"},
      {"code over email", "email", "code", "email", "codeContext"},
      {"invalid profile mode: the global one", "code", "shouting", "code", "codeContext"},
      {"no profile mode: the global one", "general", std::nullopt, "general", "aiUnavailable"},
  };
  for (const auto& c : cases) {
    FinalizationHarness h;
    if (c.storedMode) h.desktop.defaults->set(TextProcessor::contextModeKey, *c.storedMode);
    h.addProfile(c.profileMode);
    h.setAIMode("proofread");
    h.model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::modelNotReady);
    h.finalize(h.endSession("print hello world"));
    // Read after the finalisation has run: the profile's mode must not stay in the user's setting.
    // A setting that was absent reads as general afterwards.
    EXPECT_EQ(h.desktop.defaults->string(TextProcessor::contextModeKey), c.modeAfter) << c.name;
    EXPECT_EQ(h.loggedCount("AI transform: bypassed (" + c.aiOutcome), 1u) << c.name;
  }
}

// MARK: protected terms and hints

TEST(FinalizePipelineTest, ProtectedTermsAreManualTermsThenProfileTerms) {
  FinalizationHarness h;
  h.addManualTerms({"Vantrel", "Kesto"}, {"learnedword"});
  h.addProfile(std::nullopt, {"Kesto", "Grafana"});
  // Manual terms come first, then the profile's, each in its stored order. Kesto is in both lists
  // and appears twice, since duplicates are kept. The learned word is left out.
  EXPECT_THAT(h.finalizer->protectedFinalOutputTerms(FinalizationHarness::targetBundleID),
              ElementsAre("Vantrel", "Kesto", "Kesto", "Grafana"));
  // The profile belongs to the target's bundle ID, so another application, or none, gets the
  // manual terms alone.
  EXPECT_THAT(h.finalizer->protectedFinalOutputTerms("com.example.other"), ElementsAre("Vantrel", "Kesto"));
  EXPECT_THAT(h.finalizer->protectedFinalOutputTerms(std::nullopt), ElementsAre("Vantrel", "Kesto"));
}

TEST(FinalizePipelineTest, NumberedListProofreadRelaxesTermProtectionButRewriteDoesNot) {
  const std::string list = "1. call Vantrel\n2. email Kesto\n3. ship it";
  for (const std::string mode : {"proofread", "rewrite"}) {
    FinalizationHarness h;
    h.addManualTerms({"Vantrel"});
    h.setAIMode(mode);
    // The relaxation is logged even though the model is unavailable, so no scripted answer is
    // needed and the two runs differ in their mode alone.
    h.model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::other);
    h.finalize(h.endSession(list));
    EXPECT_EQ(h.logged("AI transform: relaxed term protection for numbered-list proofread"), mode == "proofread")
        << mode;
  }
}

TEST(FinalizePipelineTest, PolishSeedPrefersAPreviewWithWords) {
  FinalizationHarness h;
  h.endSession("committed");
  // A preview of nothing but whitespace counts as empty, so the committed text is the seed.
  h.r->setPreviewText(" \n");
  EXPECT_EQ(SessionFinalizer::finalPolishSeedText(*h.r, *h.r->session()), "committed");
  h.r->setPreviewText(" preview ");
  // The spaces around the word stay: the check for words does not trim what is returned.
  EXPECT_EQ(SessionFinalizer::finalPolishSeedText(*h.r, *h.r->session()), " preview ");
}

TEST(FinalizePipelineTest, OnlyNativeMarkedTextShowsTheFinalPolishState) {
  for (DraftDeliveryMode mode : {DraftDeliveryMode::nativeMarkedText, DraftDeliveryMode::accessibilityDraft}) {
    FinalizationHarness h;
    h.finalizeBridge->commitDelivers = true;
    const uint64_t session = h.endSession("final words", mode);
    // Differs from the committed "final words", so the polish call shows that the seed came from
    // the preview.
    h.r->setPreviewText("live words");
    h.finalize(session);
    const std::string polish = "polish " + std::to_string(session) + " 'live words'";
    // endSession cleared the record after the stop, so the count covers the finalisation and not
    // the live drafts before it.
    const auto& calls = h.finalizeBridge->calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), polish), mode == DraftDeliveryMode::nativeMarkedText ? 1 : 0)
        << rawName(mode);
  }
}

}  // namespace
}  // namespace vk::testsupport
