#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FinalizationHarness.h"
#include "recognition/dual/DualPath.h"

namespace vk::testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reply = sim::SimLanguageModel::Reply;

// A Dual session whose primary transcriber produced nothing, so the classic
// text wins as "primary_empty", after `resets` classic restarts: each time
// the classic recogniser drops what it had and starts over with "send".
uint64_t endClassicFallbackSession(FinalizationHarness& h, int resets) {
  h.begin();
  const std::vector<std::string> before = {"send the quarterly report", "send the quarterly report to the"};
  for (int i = 0; i < resets; ++i) {
    h.classicSays(before[static_cast<size_t>(i) % before.size()]);
    h.classicSays("send");
  }
  h.classicSays("send the quarterly report to the marketing team today");
  EXPECT_EQ(h.r->session()->dual()->classicResetHints().size(), static_cast<size_t>(resets));
  return h.endSession("");
}

// MARK: the AI pass

TEST(FinalizeTaskTest, ClassicFallbackBypassesTheAIPassOnlyInRewriteMode) {
  struct Case {
    const char* name;
    std::string mode;
    int resets;
    std::string line;
    std::optional<std::string> bypassed;
    bool modelAsked;
  };
  const std::vector<Case> cases = {
      {"rewrite after two resets", "rewrite", 2, "AI transform bypass: low-trust classic fallback after repeated resets",
       "AI transform: bypassed (lowTrustClassicFallback, mode=rewrite)", false},
      {"rewrite after one reset", "rewrite", 1, "AI transform bypass: primary-empty classic fallback",
       "AI transform: bypassed (primaryEmptyClassicFallback, mode=rewrite)", false},
      {"proofread runs the pass", "proofread", 2, "AI transform: allowing fallback cleanup in proofread mode",
       std::nullopt, true},
      {"off lets the proofreader decide", "off", 2, "AI transform: allowing fallback cleanup in off mode",
       "AI transform: bypassed (modeOff, mode=off)", false},
  };
  for (const auto& c : cases) {
    FinalizationHarness h(SpeechEngine::dual);
    h.setAIMode(c.mode);
    h.model->responder = [](const sim::SimLanguageModel::Request&) {
      return Reply::answer("Send the quarterly report to the marketing team today.");
    };
    h.finalize(endClassicFallbackSession(h, c.resets));
    EXPECT_TRUE(h.logged(c.line)) << c.name;
    if (c.bypassed) {
      EXPECT_TRUE(h.logged(*c.bypassed)) << c.name;
    }
    EXPECT_EQ(!h.model->requests.empty(), c.modelAsked) << c.name;
    EXPECT_THAT(h.fieldText(), HasSubstr("marketing team today")) << c.name;
  }
}

TEST(FinalizeTaskTest, CasualTextIsLowerCasedAfterTheAIPass) {
  FinalizationHarness h;
  h.desktop.defaults->set(TextProcessor::contextModeKey, "casual");
  h.setAIMode("proofread");
  h.model->script(Reply::answer("See You At The Park Tomorrow."));
  h.finalize(h.endSession("see you at the park tomorrow"));
  EXPECT_TRUE(h.logged("AI transform: applied (mode=proofread, rewriteStyle=light)"));
  EXPECT_EQ(h.fieldText(), "see you at the park tomorrow.");
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].pastedText, "see you at the park tomorrow.");
}

TEST(FinalizeTaskTest, UnavailableModelIsAnnouncedOncePerRun) {
  FinalizationHarness h;
  std::vector<std::string> notices;
  h.r->setOnProofreadingNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  h.setAIMode("proofread");
  h.model->availabilityValue = LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::modelNotReady);
  h.finalizeText("first dictation");
  h.finalizeText("second dictation");
  EXPECT_THAT(notices, ElementsAre("AI final-output transform unavailable"));
  EXPECT_EQ(h.loggedCount("AI final-output transform availability fallback: "), 1u);
  EXPECT_EQ(h.loggedCount("AI transform: bypassed (aiUnavailable("), 2u);
  EXPECT_EQ(h.history().size(), 2u);
}

// MARK: a newer session overtakes the task

TEST(FinalizeTaskTest, ANewerSessionDuringInsertionIsNeverTouched) {
  struct Case {
    const char* name;
    uint16_t interruptedAt;
    bool inserted;
    bool returnPressed;
  };
  const std::vector<Case> cases = {
      {"while clearing the target", keyCode::a, false, false},
      {"while pasting", keyCode::v, true, false},
      {"while pressing Return", keyCode::returnKey, true, true},
  };
  for (const auto& c : cases) {
    FinalizationHarness h(SpeechEngine::dual);
    h.addManualTerms({"summarise"});
    h.target->focusedField->setText("old conversation");
    h.desktop.keyboard->onPress = [&h, key = c.interruptedAt](const sim::SimKeyboard::Press& press) {
      if (press.keyCode == key) h.r->startListening();
    };
    h.finalize(h.endSession("please summarise this clear chat ok press send"));
    h.classicSays("newer session's classic text");
    h.desktop.time->advance(1.0);

    EXPECT_EQ(h.fieldText().find("summarise this") != std::string::npos, c.inserted) << c.name;
    const auto codes = h.keyCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), keyCode::returnKey), c.returnPressed ? 1 : 0) << c.name;
    ASSERT_EQ(h.history().size(), 1u) << c.name;
    EXPECT_THAT(h.history()[0].pastedText, HasSubstr("summarise this")) << c.name;
    EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms()[0].usageCount, c.inserted ? 1 : 0) << c.name;
    EXPECT_EQ(h.r->session()->dual()->classicText(), "newer session's classic text") << c.name;
    EXPECT_FALSE(h.r->correctionDetector().isMonitoring()) << c.name;
  }
}

// MARK: a session that finishes beside a newer one

// The user stopped a session and started the next before the first was
// inserted: its finals or its AI pass were still to come. Its text goes in
// ahead of the newer session's, unless that one's live draft or window is in
// the way; then it goes only into the history, and nothing is typed. Typed
// drafts go in at the caret: until the newer session has one in the field
// (its trigger, held on a physical keyboard, refuses their keys) the older
// text still goes in ahead. So does a commit of the input method, ahead of
// the newer session's pre-edit text in the same window, where no key of a
// send or a clear would reach that draft.
TEST(FinalizeTaskTest, AnOlderTextStillGoesInAheadOfANewerSession) {
  enum class When { beforeFinalising, duringTheAIPass };
  // Where the older text goes: typed or pasted by the inserter, committed by
  // the input method ahead of the newer draft, or only into the history.
  enum class Into { field, inputMethod, history };
  struct Case {
    const char* name;
    When when;
    DraftDeliveryMode newerMode;
    bool otherWindow;
    Into into;
    const char* blockedLine = nullptr;
    bool newerDraftInField = false;
    bool inputMethodTakesIt = false;
    const char* spoken = "hello there friend";
  };
  const char* drafts = "finalizePaste: session 1 not inserted: session 2 shows its live text in the field";
  const char* window = "finalizePaste: session 1 not inserted: session 2 dictates into another window";
  const char* notTaken =
      "finalizePaste: session 1 not inserted: the input method's field did not take it ahead of the newer draft";
  using M = DraftDeliveryMode;
  const std::vector<Case> cases = {
      {"before finalising, newer session inserts at its end", When::beforeFinalising, M::finalInsertOnly, false,
       Into::field},
      {"before finalising, newer session drafts in the field", When::beforeFinalising, M::accessibilityDraft, false,
       Into::history, drafts},
      {"before finalising, newer session in another window", When::beforeFinalising, M::finalInsertOnly, true,
       Into::history, window},
      {"during the AI pass, newer session inserts at its end", When::duringTheAIPass, M::finalInsertOnly, false,
       Into::field},
      {"during the AI pass, newer session in another window", When::duringTheAIPass, M::finalInsertOnly, true,
       Into::history, window},
      {"before finalising, newer session's typed drafts not in the field yet", When::beforeFinalising,
       M::eventTypedDraft, false, Into::field},
      {"before finalising, newer session's typed draft in the field", When::beforeFinalising, M::eventTypedDraft,
       false, Into::history, drafts, true},
      {"during the AI pass, the input method takes it ahead of the newer pre-edit", When::duringTheAIPass,
       M::nativeMarkedText, false, Into::inputMethod, nullptr, true, true},
      {"before finalising, the input method takes it ahead of the newer pre-edit", When::beforeFinalising,
       M::nativeMarkedText, false, Into::inputMethod, nullptr, false, true},
      {"during the AI pass, the input method's field does not take it", When::duringTheAIPass, M::nativeMarkedText,
       false, Into::history, notTaken, true, false},
      {"before finalising, the newer pre-edit in another window", When::beforeFinalising, M::nativeMarkedText, true,
       Into::history, drafts, true, true},
      {"before finalising, a send's Return would reach the newer pre-edit", When::beforeFinalising,
       M::nativeMarkedText, false, Into::history, drafts, true, true, "hello there friend press send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizationHarness h(SpeechEngine::dual);
    std::vector<std::string> notices;
    h.r->setOnNotInsertedNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.addManualTerms({"friend"});
    h.setAIMode("proofread");
    h.model->script(Reply::answer("Hello there, friend.", 2.0));
    h.finalizeBridge->aheadDelivers = c.inputMethodTakesIt;
    const uint64_t first = h.endSession(c.spoken);
    std::shared_ptr<sim::SimApplication> other;
    auto startNewer = [&] {
      if (c.otherWindow) other = h.frontApplication(5151, "com.example.mail");
      h.begin(c.newerMode);
      h.finalizeBridge->activeSession = std::to_string(h.r->sessionID());
      h.finalizeBridge->draftApplied = c.newerDraftInField;
      h.classicSays("newer session's classic text");
    };
    if (c.when == When::beforeFinalising) startNewer();
    h.finalizer->finalizePaste(first);
    h.desktop.time->advance(0.5);
    if (c.when == When::duringTheAIPass) startNewer();
    h.desktop.time->advance(3.0);

    EXPECT_EQ(h.fieldText(), c.into == Into::field ? "Hello there, friend." : "");
    const auto& calls = h.finalizeBridge->calls;
    const bool askedAhead = std::find(calls.begin(), calls.end(), "ahead 1 'Hello there, friend.'") != calls.end();
    EXPECT_EQ(askedAhead, c.into == Into::inputMethod || c.blockedLine == notTaken);
    if (c.blockedLine) {
      EXPECT_TRUE(h.logged(c.blockedLine));
      EXPECT_TRUE(h.logged("finalizePaste: kept the skipped text in the session history"));
    }
    if (c.into != Into::field) {
      EXPECT_TRUE(h.keyCodes().empty()) << "nothing typed or pasted";
      EXPECT_EQ(h.desktop.pasteboard->changeCount(), 0);
    }
    EXPECT_EQ(notices.size(), c.into == Into::history ? 1u : 0u);
    if (other) {
      EXPECT_EQ(other->focusedField->text(), "");
    }
    if (h.history().size() != 1u) {
      ADD_FAILURE() << h.history().size() << " records in the history";
      continue;
    }
    EXPECT_EQ(h.history()[0].pastedText, "Hello there, friend.");
    EXPECT_EQ(h.history()[0].targetBundleID, FinalizationHarness::targetBundleID);
    EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms()[0].usageCount, c.into == Into::history ? 0 : 1);
    // The newer session is left alone, and no correction watch starts for the older text.
    EXPECT_TRUE(h.r->isListening().value());
    EXPECT_EQ(h.r->sessionID(), 2u);
    EXPECT_EQ(h.r->session()->dual()->classicText(), "newer session's classic text");
    EXPECT_FALSE(h.r->correctionDetector().isMonitoring());
  }
}

// A typed draft goes in at the caret. The newer dictation's drafts wait
// while an older one into the same window has still to go in, so that the
// older text goes in ahead of them; then its newest draft follows. So do the
// drafts typed where the input method found no text field (a window without
// an input context). Into another window, nothing waits.
TEST(FinalizeTaskTest, TypedDraftsOfANewerSessionWaitUntilTheOlderTextIsIn) {
  using M = DraftDeliveryMode;
  struct Case {
    const char* name;
    M begun, drafting;
    bool otherWindow;
  };
  const Case cases[] = {
      {"typed drafts in the same window", M::eventTypedDraft, M::eventTypedDraft, false},
      {"no input context in the same window", M::nativeMarkedText, M::eventTypedDraft, false},
      {"typed drafts in another window", M::eventTypedDraft, M::eventTypedDraft, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizationHarness h(SpeechEngine::dual);
    h.setAIMode("proofread");
    h.model->script(Reply::answer("Hello there, friend.", 2.0));
    const uint64_t first = h.endSession("hello there friend", M::eventTypedDraft);
    h.finalizer->finalizePaste(first);
    h.desktop.time->advance(0.5);
    std::shared_ptr<sim::SimApplication> other;
    if (c.otherWindow) other = h.frontApplication(5151, "com.example.mail");
    const uint64_t second = h.begin(c.begun);
    h.finalizeBridge->activeSession = std::to_string(second);
    h.finalizeBridge->mode = c.drafting;
    h.primary("we can");
    h.desktop.time->advance(0.5);
    h.primary("we can review");
    h.desktop.time->advance(0.5);
    auto marks = [&] {
      std::vector<std::string> all;
      for (const auto& call : h.finalizeBridge->calls)
        if (call.rfind("mark 2 ", 0) == 0) all.push_back(call);
      return all;
    };
    if (c.otherWindow) {
      EXPECT_EQ(marks(), (std::vector<std::string>{"mark 2 'we can'", "mark 2 'we can review'"}));
    } else {
      EXPECT_TRUE(marks().empty()) << "no draft before the older text";
    }
    h.desktop.time->advance(2.0);
    ASSERT_EQ(h.history().size(), 1u);
    if (c.otherWindow) continue;
    EXPECT_EQ(h.fieldText(), "Hello there, friend.");
    EXPECT_EQ(marks(), std::vector<std::string>{"mark 2 'we can review'"}) << "the newest draft follows";
    EXPECT_FALSE(h.logged("finalizePaste: kept the skipped text in the session history"));
  }
}

// Dictations go in as they were spoken, whichever finishes its work first:
// an older one still waiting for its finals is not cut short, its own safety
// timer bounds the newer one's wait.
TEST(FinalizeTaskTest, DictationsReachTheFieldInTheOrderTheyWereSpoken) {
  struct Case {
    const char* name;
    bool olderFinalizedFirst;  // else it still waits for its finals when the newer one ends
    double olderAIPass, newerAIPass;
  };
  const std::vector<Case> cases = {
      {"the older one still waits for its finals", false, 0, 0},
      {"the older one's AI pass takes longer", true, 2.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizationHarness h(SpeechEngine::dual);
    h.setAIMode("proofread");
    // The model answers in the order it is asked.
    const Reply older = Reply::answer("First words.", c.olderAIPass), newer = Reply::answer("Second words.", c.newerAIPass);
    h.model->script(c.olderFinalizedFirst ? older : newer);
    h.model->script(c.olderFinalizedFirst ? newer : older);
    const uint64_t first = h.endSession("first words");
    h.begin();
    if (c.olderFinalizedFirst) h.finalizer->finalizePaste(first);
    const uint64_t second = h.endSession("second words");
    h.finalizer->finalizePaste(second);
    h.desktop.time->advance(1.0);
    EXPECT_TRUE(h.logged("finalizePaste: session 2 waits for session 1 to go in first"));
    EXPECT_EQ(h.fieldText(), "") << "nothing of either goes in while the older one waits or proofreads";
    h.desktop.time->advance(c.olderAIPass + 1.0);

    // The older one's own safety timer ends its wait.
    if (!c.olderFinalizedFirst) {
      EXPECT_EQ(h.loggedCount("Dual: pasting before the decoders' finals session=1 "), 1u);
    }
    EXPECT_EQ(h.fieldText(), "First words. Second words.");
    std::vector<std::string> recorded;
    for (const auto& record : h.history()) recorded.push_back(record.pastedText);
    EXPECT_EQ(recorded, (std::vector<std::string>{"First words.", "Second words."}));
  }
}

TEST(FinalizeTaskTest, ARecognizerGoneBeforeTheTaskRunsEndsIt) {
  FinalizationHarness h;
  const uint64_t session = h.endSession("hello there");
  h.finalizer->finalizePaste(session);
  auto finalizer = h.finalizer;
  h.r.reset();
  h.desktop.time->advance(1.0);
  EXPECT_EQ(h.fieldText(), "");
  EXPECT_TRUE(h.keyCodes().empty()) << "nothing typed or pasted";
  EXPECT_EQ(h.desktop.pasteboard->changeCount(), 0);
}

// MARK: delivery

TEST(FinalizeTaskTest, DraftModesCommitThroughTheBridgeAndFallBackToTheInserter) {
  struct Case {
    const char* name;
    DraftDeliveryMode mode;
    bool liveOutput;
    bool draftApplied;
    std::string preview;
    bool commitDelivers;
    bool previewMarked;
    bool inserted;
  };
  using M = DraftDeliveryMode;
  const std::vector<Case> cases = {
      {"native, no draft yet: preview first", M::nativeMarkedText, true, false, "live words", true, true, false},
      {"native, commit refused: inserter", M::nativeMarkedText, true, false, "live words", false, true, true},
      {"native, draft already shown", M::nativeMarkedText, true, true, "live words", true, false, false},
      {"native, blank preview", M::nativeMarkedText, true, false, " \n", true, false, false},
      {"native, live output switched off", M::nativeMarkedText, false, false, "live words", true, false, false},
      {"accessibility draft", M::accessibilityDraft, true, false, "live words", true, true, false},
      {"typed draft, commit refused", M::eventTypedDraft, true, true, "live words", false, false, true},
  };
  for (const auto& c : cases) {
    FinalizationHarness h;
    h.finalizeBridge->draftApplied = c.draftApplied;
    h.finalizeBridge->commitDelivers = c.commitDelivers;
    const uint64_t session = h.endSession("final words", c.mode);
    // The user may switch Live Output off while the session finishes.
    h.desktop.defaults->set(recognizer_keys::liveOutputEnabled, c.liveOutput);
    h.r->setPreviewText(c.preview);
    h.finalize(session);

    std::vector<std::string> calls = h.finalizeBridge->calls;
    std::erase_if(calls, [](const std::string& call) { return call.rfind("polish ", 0) == 0; });
    const std::string id = std::to_string(session);
    std::vector<std::string> expected;
    if (c.previewMarked) expected.push_back("mark " + id + " '" + c.preview + "'");
    expected.push_back("commit " + id + " 'final words'");
    EXPECT_EQ(calls, expected) << c.name;
    EXPECT_EQ(h.fieldText(), c.inserted ? "final words" : "") << c.name;
    EXPECT_EQ(h.history().size(), 1u) << c.name;
  }
}

// The input method refuses the commit only after the user began the next
// dictation: the text goes where the texts before a newer session go, ahead
// of it into the same window, never into another window's field.
TEST(FinalizeTaskTest, ACommitRefusedOnceANewerSessionBeganNeverGoesIntoItsWindow) {
  struct Case {
    const char* name;
    bool newerInAnotherWindow;
    // The newer session shows its draft through the input method, which
    // takes the text ahead of that draft.
    bool newerPreedit = false;
  };
  const std::vector<Case> cases = {
      {"the newer session dictates into another window", true},
      {"the newer session dictates into the same window", false},
      {"the newer session's pre-edit text shows in the same window", false, true},
  };
  for (const auto& c : cases) {
    FinalizationHarness h;
    std::vector<std::string> notices;
    h.r->setOnNotInsertedNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.finalizeBridge->draftApplied = true;
    h.finalizeBridge->commitDelivers = false;
    h.finalizeBridge->aheadDelivers = true;
    const uint64_t session = h.endSession("final words", DraftDeliveryMode::nativeMarkedText);
    std::shared_ptr<sim::SimApplication> other;
    h.finalizeBridge->whileCommitting = [&] {
      if (c.newerInAnotherWindow) other = h.frontApplication(5151, "org.example.Chat");
      h.begin(c.newerPreedit ? DraftDeliveryMode::nativeMarkedText : DraftDeliveryMode::finalInsertOnly);
      h.finalizeBridge->activeSession = std::to_string(h.r->sessionID());
    };
    h.finalize(session);

    EXPECT_NE(h.r->sessionID(), session) << c.name;
    if (other) {
      EXPECT_EQ(other->focusedField->text(), "") << c.name;
    }
    EXPECT_EQ(h.fieldText(), c.newerInAnotherWindow || c.newerPreedit ? "" : "final words") << c.name;
    EXPECT_EQ(h.finalizeBridge->calls.back(),
              c.newerPreedit ? "ahead 1 'final words'" : "commit 1 'final words'") << c.name;
    ASSERT_EQ(h.history().size(), 1u) << c.name;
    EXPECT_EQ(h.history()[0].pastedText, "final words") << c.name;
    EXPECT_EQ(notices.empty(), !c.newerInAnotherWindow) << c.name;
  }
}

// A dictation the input method commits follows the one before it the way a
// pasted one does, and the next one follows it in turn.
TEST(FinalizeTaskTest, CommittedDictationsAreSpacedLikePastedOnes) {
  FinalizationHarness h;
  h.finalizeBridge->commitDelivers = true;
  uint64_t session = h.endSession("thanks for the update.", DraftDeliveryMode::nativeMarkedText);
  h.finalize(session);
  EXPECT_EQ(h.finalizeBridge->calls.back(), "commit " + std::to_string(session) + " 'thanks for the update.'");
  h.desktop.time->advance(5);
  session = h.endSession("please send the file", DraftDeliveryMode::nativeMarkedText);
  h.finalize(session);
  EXPECT_EQ(h.finalizeBridge->calls.back(), "commit " + std::to_string(session) + " ' Please send the file'");
  // What the input method committed, as the field shows it.
  h.target->focusedField->setText("thanks for the update. Please send the file");
  h.desktop.time->advance(5);
  h.finalize(h.endSession("and the notes"));
  EXPECT_EQ(h.fieldText(), "thanks for the update. Please send the file and the notes");
  ASSERT_EQ(h.history().size(), 3u);
  EXPECT_EQ(h.history()[1].pastedText, "please send the file") << "the record keeps the dictation itself";
}

TEST(FinalizeTaskTest, FinalInsertOnlyNeverCallsTheBridge) {
  FinalizationHarness h;
  h.desktop.defaults->set(recognizer_keys::liveOutputEnabled, true);
  const uint64_t session = h.endSession("final words", DraftDeliveryMode::finalInsertOnly);
  h.r->setPreviewText("live words");
  h.finalize(session);
  EXPECT_EQ(h.fieldText(), "final words");
  EXPECT_TRUE(h.finalizeBridge->calls.empty());
}

TEST(FinalizeTaskTest, WithoutAnInputMethodBridgeTheInserterDelivers) {
  FinalizationHarness h(SpeechEngine::classic, false);
  EXPECT_EQ(h.finalizeText("final words", DraftDeliveryMode::nativeMarkedText), "final words");
  h.finalize(h.endSession("ok press send", DraftDeliveryMode::nativeMarkedText));
  EXPECT_EQ(h.history().size(), 1u);
}

// MARK: send phrase, clear chat, empty results

TEST(FinalizeTaskTest, SendPhrasePressesReturnAfterTheTextAndBeforeTheRecord) {
  FinalizationHarness h;
  std::optional<size_t> recordsAtReturn;
  h.desktop.keyboard->onPress = [&](const sim::SimKeyboard::Press& press) {
    if (press.keyCode == keyCode::returnKey) recordsAtReturn = h.history().size();
  };
  h.finalize(h.endSession("book the table for eight ok press send"));
  EXPECT_THAT(h.keyCodes(), ElementsAre(keyCode::v, keyCode::returnKey));
  EXPECT_EQ(recordsAtReturn, 0u);
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].pastedText, "book the table for eight");
}

TEST(FinalizeTaskTest, NothingLeftToSayOnlyCancelsTheDraft) {
  struct Case {
    const char* name;
    std::string spoken;
    std::string fieldAfter;
  };
  const std::vector<Case> cases = {
      {"a lone send phrase", "ok press send", "old conversation"},
      {"a lone clear chat empties the target first", "clear chat", ""},
  };
  for (const auto& c : cases) {
    FinalizationHarness h;
    h.target->focusedField->setText("old conversation");
    const uint64_t session = h.endSession(c.spoken, DraftDeliveryMode::accessibilityDraft);
    h.finalize(session);
    EXPECT_EQ(h.fieldText(), c.fieldAfter) << c.name;
    EXPECT_THAT(h.finalizeBridge->calls, ElementsAre("cancel " + std::to_string(session))) << c.name;
    const auto codes = h.keyCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), keyCode::returnKey), 0) << c.name;
    EXPECT_TRUE(h.history().empty()) << c.name;
    EXPECT_FALSE(h.r->correctionDetector().isMonitoring()) << c.name;
  }
}

// MARK: after insertion

TEST(FinalizeTaskTest, UsageIsCountedOnlyWithAutoLearnButTheSessionIsAlwaysRecorded) {
  for (bool autoLearn : {true, false}) {
    FinalizationHarness h;
    h.desktop.defaults->set("appProfile.autoLearn", autoLearn);
    h.addManualTerms({"pizza"});
    h.finalize(h.endSession("order a pizza"));
    const VocabularyTerm& term = h.r->vocabularyStore().vocabularyTerms()[0];
    EXPECT_EQ(term.usageCount, autoLearn ? 1 : 0);
    EXPECT_EQ(term.appUsage.count(FinalizationHarness::targetBundleID), autoLearn ? 1u : 0u);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].targetBundleID, FinalizationHarness::targetBundleID);
    EXPECT_TRUE(h.r->correctionDetector().isMonitoring());
  }
}

// A text that did not go into the field (its Ctrl+V could not be sent, or it
// stopped beside a live draft the user typed next to, or the bridge could not
// take its Accessibility draft out of the field) is kept like any text that
// did not go in: in the history, without the send's Return, without its
// words counted as used, and without a watch for corrections of a field that
// never had it.
TEST(FinalizeTaskTest, ATextThatDidNotGoInIsOnlyRecorded) {
  enum class Stop { pasteRefused, draftLeft, accessibilityDraftLeft };
  for (const Stop stop : {Stop::pasteRefused, Stop::draftLeft, Stop::accessibilityDraftLeft}) {
    SCOPED_TRACE(stop == Stop::pasteRefused ? "Ctrl+V refused"
                 : stop == Stop::draftLeft  ? "a draft left beside the user's typing"
                                            : "an Accessibility draft left in the field");
    FinalizationHarness h;
    std::vector<std::string> notices;
    h.r->setOnNotInsertedNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    h.addManualTerms({"pizza"});
    const bool accessibility = stop == Stop::accessibilityDraftLeft;
    const uint64_t session = h.endSession("order a pizza ok press send",
                                          accessibility ? DraftDeliveryMode::accessibilityDraft
                                                        : DraftDeliveryMode::finalInsertOnly);
    std::string field;
    if (stop == Stop::pasteRefused) {
      h.desktop.keyboard->refusedKeyCodes = {keyCode::v};
    } else if (accessibility) {
      h.finalizeBridge->draftLeft = true;
    } else {
      const auto& inserter = h.r->textInserter();
      ASSERT_EQ(inserter->replaceTypedDraft("", "order", false).swap, TypedDraftSwap::swapped);
      h.target->focusedField->type(u"x");
      h.desktop.keyEvents->keyDown(keyCode::a);
      ASSERT_EQ(inserter->replaceTypedDraft("order", "", true).swap, TypedDraftSwap::previousKept);
      field = "orderx";
    }
    h.finalize(session);
    EXPECT_EQ(h.fieldText(), field);
    const std::vector<uint16_t> codes = h.keyCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), keyCode::returnKey), 0);
    ASSERT_EQ(h.history().size(), 1u);
    EXPECT_EQ(h.history()[0].pastedText, "order a pizza");
    EXPECT_EQ(h.r->vocabularyStore().vocabularyTerms()[0].usageCount, 0);
    EXPECT_FALSE(h.r->correctionDetector().isMonitoring());
    EXPECT_EQ(h.r->session(), nullptr) << "the session is torn down all the same";
    if (accessibility) {
      EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "nothing typed or pasted beside the draft";
      EXPECT_EQ(notices.size(), 1u) << "the user is told";
    }
  }
}

TEST(FinalizeTaskTest, TheSessionIsTornDownAfterItsRecord) {
  FinalizationHarness h(SpeechEngine::dual);
  h.begin();
  h.classicSays("classic words");
  h.primary("stop recording");
  h.primary("good night", true);
  ASSERT_EQ(h.r->session()->stopPhrase().pendingPhrase(), "stop recording");
  h.finalize(h.endSession(""));
  EXPECT_EQ(h.r->session(), nullptr) << "the session goes with everything it held";
  ASSERT_EQ(h.history().size(), 1u);
  EXPECT_EQ(h.history()[0].id, "00000000-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace vk::testsupport
