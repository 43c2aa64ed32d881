#include "BridgeHarness.h"

// The end of a session: commit through the draft path or hand the text back,
// cancels, the cancel acknowledgement, and the user's input source.

namespace vk {
namespace {

using testsupport::BridgeHarness;
namespace im = im_protocol;

// A native session whose draft the input method has shown.
void beginApplied(BridgeHarness& h, uint64_t session) {
  h.begin(session);
  h.bridge->updateMarkedText("draft", session, false);
  h.settle();
  ASSERT_TRUE(h.bridge->isActiveDraftApplied());
}

std::vector<std::string> namesAfterStart(const BridgeHarness& h) {
  std::vector<std::string> names;
  for (const auto& n : h.inputMethod->names()) {
    if (n != im::startSession && n != im::updateMarkedText) names.push_back(n);
  }
  return names;
}

TEST(BridgeCommit, AnAppliedNativeDraftIsSealedAndCommitted) {
  BridgeHarness h;
  beginApplied(h, 1);
  EXPECT_TRUE(h.bridge->commit("Final text.\nSecond line", 1));
  h.settle();
  EXPECT_EQ(namesAfterStart(h), (std::vector<std::string>{im::sealSession, im::commitText}));
  EXPECT_EQ(payloadString(h.inputMethod->last(im::commitText)->payload, "text"), "Final text.\nSecond line");
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: commit session=1 activated=true applied=true"));
  EXPECT_EQ(h.bridge->activeSessionIdentifier(), std::nullopt);
  EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::nativeMarkedText) << "kept until the next session";
  h.desktop.time->advance(0.349);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours) << "ours stays while the input method commits";
  h.desktop.time->advance(0.002);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
}

// IBus gives a commit to whichever input context has the focus when it comes:
// only our input method knows whether the field took it, and says so. The
// text goes in once, through the input method or through the caller.
TEST(BridgeCommit, TheInputMethodsAnswerDecidesWhetherTheCallerInsertsTheText) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    bool delivered;
    double waited;
    const char* line;
  };
  const Case cases[] = {
      {"taken", true, true, 0, nullptr},
      {"refused", false, false, 0,
       "IBusTextInsertionBridge: the input method did not take the commit session=5 (its field lost the focus); "
       "inserting the text instead"},
      {"no answer, from an input method that is there but hangs", std::nullopt, true,
       SystemIBusTextInsertionBridge::commitAnswerSeconds,
       "IBusTextInsertionBridge: no answer to the commit session=5; taken as committed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.inputMethod->takesCommit = c.answer;
    beginApplied(h, 5);
    const double before = h.desktop.time->seconds();
    EXPECT_EQ(h.bridge->commit("final", 5), c.delivered);
    EXPECT_NEAR(h.desktop.time->seconds() - before, c.waited, 1e-6);
    if (c.line) {
      EXPECT_TRUE(h.logged(c.line));
    }
    EXPECT_EQ(h.inputMethod->count(im::commitText), 1u);
    EXPECT_EQ(h.bridge->activeSessionIdentifier(), std::nullopt);
    // The caller types or pastes with the user's keyboard; a commit keeps ours a moment.
    EXPECT_EQ(h.sources->currentID, c.delivered ? BridgeHarness::ours : BridgeHarness::userLayout);
    h.desktop.time->advance(1);
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
    EXPECT_EQ(h.inputMethod->count(im::startSession), 1u) << "no attach after the session ended";
  }
}

// The input method answers as soon as its loop gets to the commit, which on
// a busy machine can be a while: a late answer counts as a quick one does.
TEST(BridgeCommit, ALateAnswerDecidesAsAQuickOneDoes) {
  const struct {
    const char* name;
    bool taken;
    double delay;
  } cases[] = {
      {"not taken, just after a quarter second", false, 0.3},
      {"not taken, seconds later", false, 2.5},
      {"taken, late", true, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.inputMethod->takesCommit = c.taken;
    h.inputMethod->commitAnswerDelay = c.delay;
    beginApplied(h, 5);
    const double before = h.desktop.time->seconds();
    EXPECT_EQ(h.bridge->commit("final", 5), c.taken);
    EXPECT_NEAR(h.desktop.time->seconds() - before, c.delay, 1e-6);
    EXPECT_FALSE(h.logged("IBusTextInsertionBridge: no answer to the commit session=5; taken as committed"));
    EXPECT_EQ(h.inputMethod->count(im::commitText), 1u);
  }
}

// An input method that ended (IBus killed, and it with its connection to
// IBus) took the session's pre-edit text with it and answers nothing: the
// caller inserts the text. One that answered before it went had put the text
// in, and nothing is inserted again.
TEST(BridgeCommit, AnInputMethodThatWentAwayLeavesTheTextToTheCaller) {
  enum class Goes { whileTheDraftShows, andAnotherStartsWhileTheDraftShows, whileTheCommitIsAnswered, afterItsAnswer };
  const struct {
    const char* name;
    Goes goes;
    bool delivered;
    size_t commitsPosted;
    const char* line;
  } cases[] = {
      {"gone while the draft shows", Goes::whileTheDraftShows, false, 0,
       "IBusTextInsertionBridge: the input method that showed the draft went away session=5"},
      {"gone, and a new one started at once", Goes::andAnotherStartsWhileTheDraftShows, false, 0,
       "IBusTextInsertionBridge: the input method that showed the draft went away session=5"},
      {"gone while the commit is answered", Goes::whileTheCommitIsAnswered, false, 1,
       "IBusTextInsertionBridge: the input method went away before it answered the commit session=5; inserting the "
       "text instead"},
      {"gone after it answered taken", Goes::afterItsAnswer, true, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    beginApplied(h, 5);
    if (c.goes == Goes::whileTheDraftShows || c.goes == Goes::andAnotherStartsWhileTheDraftShows) {
      h.inputMethodEnds();
      if (c.goes == Goes::andAnotherStartsWhileTheDraftShows) h.inputMethodStarts();
      h.settle();
      EXPECT_FALSE(h.bridge->isActiveDraftApplied());
    }
    if (c.goes == Goes::whileTheCommitIsAnswered) {
      h.inputMethod->takesCommit.reset();
      h.desktop.time->postAfter(0.05, [&] { h.inputMethodEnds(); });
    }
    if (c.goes == Goes::afterItsAnswer) h.desktop.time->postAfter(0.01, [&] { h.inputMethodEnds(); });
    const double before = h.desktop.time->seconds();
    EXPECT_EQ(h.bridge->commit("final", 5), c.delivered);
    h.settle();
    EXPECT_LT(h.desktop.time->seconds() - before, 0.3) << "no wait for an answer that cannot come";
    EXPECT_EQ(h.bus->postedNames(im::commitText).size(), c.commitsPosted);
    if (c.line) {
      EXPECT_TRUE(h.logged(c.line));
    }
    EXPECT_FALSE(h.logged("IBusTextInsertionBridge: no answer to the commit session=5; taken as committed"));
    if (!c.delivered) {
      EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout) << "the caller inserts with the user's keyboard";
    }
    h.desktop.time->advance(1);
  }
}

// The wait for the answer turns the main loop: the user may start the next
// dictation meanwhile. The input source is that session's from then on.
TEST(BridgeCommit, ASessionBegunWhileTheCommitIsAnsweredKeepsOurInputSource) {
  BridgeHarness h;
  h.inputMethod->commitAnswerDelay = 0.05;
  beginApplied(h, 5);
  h.desktop.time->postAfter(0.01, [&] { beginApplied(h, 6); });
  EXPECT_TRUE(h.bridge->commit("final", 5));
  EXPECT_EQ(h.bridge->activeSessionIdentifier(), "6");
  EXPECT_TRUE(h.bridge->isActiveDraftApplied());
  h.desktop.time->advance(1);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours) << "no restore of the first session's";
  EXPECT_TRUE(h.bridge->commit("second", 6));
  h.desktop.time->advance(1);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
}

TEST(BridgeCommit, NewlineTextForTheListedTargetsIsCancelledAndPasted) {
  for (const char* target : {"com.openai.codex", "com.todesktop.230313mzl4w4u92"}) {
    SCOPED_TRACE(target);
    BridgeHarness h;
    h.desktop.workspace->launch(20, target, "Target");
    h.desktop.workspace->bringToFront(20);
    beginApplied(h, 2);
    EXPECT_FALSE(h.bridge->commit("one\r\ntwo", 2));
    EXPECT_EQ(namesAfterStart(h), (std::vector<std::string>{im::cancelSession}));
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout) << "restored at once";
    EXPECT_TRUE(h.logged(std::string("IBusTextInsertionBridge: bypassing native commit for newline-bearing text "
                                     "session=2 targetBundleID=") +
                         target + " length=7 reason=newline_paste_fallback"));
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: native draft cancel before paste session=2 acknowledged=true"));
    EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::finalInsertOnly);
  }
}

TEST(BridgeCommit, AppliedButNeverActivatedIsCancelledNotCommitted) {
  BridgeHarness h;
  h.inputMethod->attaches = false;
  h.begin(3);
  h.inputMethod->post(im::markedTextApplied, "3");
  h.settle();
  EXPECT_TRUE(h.bridge->isActiveDraftApplied());
  EXPECT_FALSE(h.bridge->commit("final", 3));
  EXPECT_EQ(h.inputMethod->count(im::commitText), 0u);
  EXPECT_EQ(h.inputMethod->count(im::cancelSession), 1u);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: commit session=3 activated=false applied=true"));
}

// The caller pastes as soon as commit returns false: by then the input method
// must have taken its marked text down, or have had its bounded chance to.
TEST(BridgeCommit, AnUnappliedNativeDraftWaitsForTheCancelAcknowledgementBeforeThePaste) {
  struct Case {
    const char* name;
    bool acknowledges;
    bool forgedAcknowledgement;
    bool otherSessionAcknowledged;
    double waited;
    const char* line;
  };
  const Case cases[] = {
      {"acknowledged", true, false, false, 0.0,
       "IBusTextInsertionBridge: native draft cancel before paste session=4 acknowledged=true"},
      {"silent input method", false, false, false, 0.25,
       "IBusTextInsertionBridge: native draft cancel before paste session=4 acknowledged=false"},
      {"forged acknowledgement", false, true, false, 0.25,
       "IBusTextInsertionBridge: native draft cancel before paste session=4 acknowledged=false"},
      {"another session's acknowledgement", false, false, true, 0.25,
       "IBusTextInsertionBridge: native draft cancel before paste session=4 acknowledged=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.inputMethod->attaches = false;
    h.inputMethod->acknowledgesCancel = c.acknowledges;
    h.begin(4);
    auto forger = h.bus->connect(h.desktop.time);
    if (c.forgedAcknowledgement)
      h.desktop.time->postAfter(0.05, [&] { forger->post(im::cancelSessionAcknowledged, {{"sessionID", std::string("4")}}); });
    if (c.otherSessionAcknowledged) h.desktop.time->postAfter(0.05, [&] { h.inputMethod->post(im::cancelSessionAcknowledged, "3"); });
    const double before = h.desktop.time->seconds();
    EXPECT_FALSE(h.bridge->commit("final", 4));
    EXPECT_NEAR(h.desktop.time->seconds() - before, c.waited, 0.011);
    EXPECT_TRUE(h.logged(c.line));
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
    h.desktop.time->advance(1);
    EXPECT_EQ(h.inputMethod->count(im::startSession), 1u) << "no attach after the session ended";
  }
}

TEST(BridgeCommit, OtherSessionsChangeNothing) {
  BridgeHarness h;
  beginApplied(h, 5);
  EXPECT_FALSE(h.bridge->commit("final", 4));
  h.bridge->cancel(6);
  h.settle();
  EXPECT_EQ(h.bridge->activeSessionIdentifier(), "5");
  EXPECT_TRUE(namesAfterStart(h).empty());
  EXPECT_TRUE(h.bridge->commit("final", 5));
}

TEST(BridgeCommit, DirectDraftsAreRewrittenWithTheFinalText) {
  struct Case {
    const char* name;
    bool exposesValue;
  };
  for (const Case& c : {Case{"accessibility", true}, Case{"typed", false}}) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.editor->focusedField->setText("Note: ");
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.editor->focusedField->exposesValue = c.exposesValue;
    h.begin(6);
    h.bridge->updateMarkedText("hello wor", 6, false);
    EXPECT_TRUE(h.bridge->commit("Hello world.", 6));
    EXPECT_EQ(h.editor->focusedField->text(), "Note: Hello world.");
    EXPECT_EQ(h.bridge->activeSessionIdentifier(), std::nullopt);
  }
}

// A draft the final text cannot replace must not stay beside the text the
// caller inserts next.
TEST(BridgeCommit, ADirectDraftThatCannotBeRewrittenIsRemovedFirst) {
  {
    SCOPED_TRACE("typed: the final typing fails after the draft came out");
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.editor->focusedField->exposesValue = false;
    h.begin(7);
    h.bridge->updateMarkedText("hello world", 7, false);
    ASSERT_EQ(h.editor->focusedField->text(), "hello world");
    h.desktop.keyboard->pressesLeft = 11;  // the deletes, then nothing more
    EXPECT_FALSE(h.bridge->commit("Hello world.", 7));
    EXPECT_FALSE(h.bridge->leftDraftInField(7));
    EXPECT_EQ(h.editor->focusedField->text(), "");
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: removed draft before final insertion session=7 removed=unverified"))
        << "a typed field cannot be read back";
  }
  {
    SCOPED_TRACE("accessibility: the user went to another window of the target");
    BridgeHarness h;
    h.editor->focusedField->setText("Dear Sam, ");
    auto field = h.editor->focusedField;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.begin(8);
    h.bridge->updateMarkedText("see you", 8, false);
    h.desktop.workspace->openWindow(BridgeHarness::editorPID);
    EXPECT_TRUE(h.bridge->commit("See you soon.", 8));
    EXPECT_EQ(field->text(), "Dear Sam, See you soon.");
  }
  {
    SCOPED_TRACE("accessibility: the element takes no more writes");
    BridgeHarness h;
    h.editor->focusedField->setText("Dear Sam, ");
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.begin(9);
    h.bridge->updateMarkedText("see you", 9, false);
    h.editor->focusedField->refusesWrites = true;
    EXPECT_FALSE(h.bridge->commit("See you soon.", 9));
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: removed draft before final insertion session=9 removed=false"));
    EXPECT_TRUE(h.bridge->leftDraftInField(9)) << "the caller keeps the text out";
  }
  {
    SCOPED_TRACE("accessibility: the user typed after the draft");
    BridgeHarness h;
    auto field = h.editor->focusedField;
    field->setText("Dear Sam, ");
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.begin(10);
    h.bridge->updateMarkedText("see you", 10, false);
    field->type(u"!!");
    field->refusesWrites = true;
    EXPECT_FALSE(h.bridge->commit("See you soon.", 10));
    EXPECT_TRUE(h.bridge->leftDraftInField(10));
    EXPECT_FALSE(h.bridge->leftDraftInField(9));
    EXPECT_EQ(field->text(), "Dear Sam, see you!!");
  }
}

// The user was elsewhere when a draft was due: the typed draft may no longer
// sit before the caret, so it is left where it is, no later draft is typed
// beside it, and the final text goes in once through the caller, which takes
// the draft out first where nothing was typed or clicked in its field since.
TEST(BridgeCommit, ATypedDraftThatCannotBeTakenOutExactlyIsLeftAndTheFinalTextInsertedOnce) {
  BridgeHarness h;
  h.sources->refusedSelections.insert(BridgeHarness::ours);
  h.editor->focusedField->exposesValue = false;
  ASSERT_EQ(h.begin(7), DraftDeliveryMode::eventTypedDraft);
  h.bridge->updateMarkedText("hello world.", 7, false);
  ASSERT_EQ(h.editor->focusedField->text(), "hello world.");
  h.desktop.workspace->launch(99, "com.example.other");
  h.desktop.workspace->bringToFront(99);
  h.bridge->updateMarkedText("hello world. And more.", 7, false);
  h.desktop.workspace->bringToFront(BridgeHarness::editorPID);
  h.desktop.keyboard->presses.clear();
  h.bridge->updateMarkedText("hello world. And more. Yes.", 7, false);
  EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "no draft beside the one left";
  EXPECT_FALSE(h.bridge->commit("Hello world. And more. Yes.", 7));
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: removed draft before final insertion session=7 removed=false"));
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(h.editor->focusedField->text(), "hello world.");
  h.inserter->insert("Hello world. And more. Yes.", false, nullptr);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.editor->focusedField->text(), "Hello world. And more. Yes.");
}

TEST(BridgeCancel, EachModeTakesItsDraftDown) {
  {
    SCOPED_TRACE("native");
    BridgeHarness h;
    beginApplied(h, 1);
    h.bridge->cancelActiveSession(std::string("cancelAnyActiveSession session=5"));
    h.settle();
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: cancelAnyActiveSession session=5"));
    EXPECT_EQ(namesAfterStart(h), (std::vector<std::string>{im::cancelSession}));
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
    EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::finalInsertOnly);
  }
  {
    SCOPED_TRACE("typed");
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.editor->focusedField->exposesValue = false;
    h.editor->focusedField->setText("keep ");
    h.begin(2);
    h.bridge->updateMarkedText("typed words", 2, false);
    h.bridge->cancel(2);
    EXPECT_EQ(h.editor->focusedField->text(), "keep ");
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: cancel session=2"));
  }
  // Accessibility: the text and selection come back only in a field that
  // still has the focus and holds the draft as written.
  struct Case {
    const char* name;
    std::function<void(BridgeHarness&, sim::SimTextField&)> meanwhile;
    const char* text;
  };
  const Case cases[] = {
      {"accessibility, still focused", [](BridgeHarness&, sim::SimTextField&) {}, "Hello world"},
      {"accessibility, focus elsewhere",
       [](BridgeHarness& h, sim::SimTextField&) { h.desktop.workspace->openWindow(BridgeHarness::editorPID); },
       "Hello there"},
      {"accessibility, the user typed after the draft",
       [](BridgeHarness&, sim::SimTextField& field) { field.type(u"!"); }, "Hello there!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.sources->refusedSelections.insert(BridgeHarness::ours);
    h.editor->focusedField->setText("Hello world");
    h.editor->focusedField->select(6, 5);
    auto field = h.editor->focusedField;
    h.begin(3);
    h.bridge->updateMarkedText("there", 3, false);
    c.meanwhile(h, *field);
    h.bridge->cancel(3);
    EXPECT_EQ(field->text(), c.text);
    if (field->text() == "Hello world") {
      EXPECT_EQ(field->selection().location, 6);
      EXPECT_EQ(field->selection().length, 5);
    }
  }
}

TEST(BridgeInputSource, ASessionSoonAfterACommitStillRestoresTheUsersLayout) {
  BridgeHarness h;
  beginApplied(h, 1);
  ASSERT_TRUE(h.bridge->commit("first", 1));
  h.desktop.time->advance(0.2);
  ASSERT_EQ(h.sources->currentID, BridgeHarness::ours) << "the restore is still pending";
  h.begin(2);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: beginSession session=2 targetBundleID=com.example.editor "
                       "previousInputSource=xkb:de::ger"));
  h.desktop.time->advance(1);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours) << "the old restore was dropped";
  h.bridge->updateMarkedText("second", 2, false);
  h.settle();
  ASSERT_TRUE(h.bridge->commit("second", 2));
  h.desktop.time->advance(0.36);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
}

TEST(BridgeInputSource, OurOwnSourceIsNeverTheOneToRestore) {
  {
    SCOPED_TRACE("ours current with a user's layout seen before");
    BridgeHarness h;
    beginApplied(h, 1);
    h.bridge->cancel(1);
    h.sources->currentID = BridgeHarness::ours;  // left selected, say by the user
    h.begin(2);
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: beginSession session=2 targetBundleID=com.example.editor "
                         "previousInputSource=xkb:de::ger"));
  }
  {
    SCOPED_TRACE("ours current at the first session");
    BridgeHarness h;
    h.sources->currentID = BridgeHarness::ours;
    h.begin(1);
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: beginSession session=1 targetBundleID=com.example.editor "
                         "previousInputSource=nil"));
    h.bridge->cancel(1);
    EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout) << "a keyboard layout, not ours";
  }
}

// A fresh IBus has no global engine: nothing was current when the session
// began, and ours must still not stay behind after the commit.
TEST(BridgeInputSource, WithoutAPreviousSourceAKeyboardLayoutTakesOverAfterTheCommit) {
  BridgeHarness h;
  h.sources->currentID.reset();
  beginApplied(h, 1);
  ASSERT_TRUE(h.bridge->commit("first", 1));
  h.desktop.time->advance(0.34);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::ours) << "ours stays while the input method commits";
  h.desktop.time->advance(0.02);
  EXPECT_EQ(h.sources->currentID, BridgeHarness::userLayout);
}

// Quitting right after the input method's commit: nothing runs after the
// quit, so the user's layout comes back then, not 0.35 s later. With nothing
// pending the current source is left as it is.
TEST(BridgeInputSource, AtQuitAPendingRestoreIsMadeAtOnce) {
  const struct {
    const char* name;
    double secondsAfterCommit;
    const char* current;  // what the user has selected meanwhile, if anything
    const char* expected;
  } cases[] = {
      {"right after the commit", 0.1, nullptr, BridgeHarness::userLayout},
      {"once the restore ran, the user chose another layout", 0.5, "xkb:us::eng", "xkb:us::eng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    beginApplied(h, 1);
    ASSERT_TRUE(h.bridge->commit("first", 1));
    h.desktop.time->advance(c.secondsAfterCommit);
    if (c.current) h.sources->currentID = c.current;
    h.bridge->restorePendingInputSource();
    EXPECT_EQ(h.sources->currentID, c.expected);
    h.desktop.time->advance(1);
    EXPECT_EQ(h.sources->currentID, c.expected) << "no restore is left to run";
  }
}

}  // namespace
}  // namespace vk
