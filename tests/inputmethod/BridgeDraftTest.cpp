#include "BridgeHarness.h"

// Live drafts in each mode, the two session flags and the level feed.

namespace vk {
namespace {

using testsupport::BridgeHarness;
namespace im = im_protocol;

// A session whose input method cannot be selected, in a direct mode.
DraftDeliveryMode beginDirect(BridgeHarness& h, uint64_t session, bool exposesValue = true) {
  h.sources->refusedSelections.insert(BridgeHarness::ours);
  h.editor->focusedField->exposesValue = exposesValue;
  return h.begin(session);
}

// Session 4 with the typed draft "we " after the letter's greeting.
void typeDraftAfterTheGreeting(BridgeHarness& h) {
  h.editor->focusedField->setText("Dear Bob, ");
  ASSERT_EQ(beginDirect(h, 4, false), DraftDeliveryMode::eventTypedDraft);
  h.bridge->updateMarkedText("we ", 4, false);
  ASSERT_EQ(h.editor->focusedField->text(), "Dear Bob, we ");
}

TEST(BridgeDrafts, NativeDraftsCarryTheSessionFlags) {
  BridgeHarness h;
  h.begin(1);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool argument;
    bool polish, live;
  };
  const Step steps[] = {
      {"before live dictation", [] {}, false, false, false},
      {"live", [&] { h.bridge->beginLiveDictation(1); }, false, false, true},
      {"a caller asking for polish", [] {}, true, true, false},
      {"after the final pass began", [&] { h.bridge->beginAwaitingFinalPolish(1, std::nullopt); }, false, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    h.bridge->updateMarkedText("words", 1, s.argument);
    h.settle();
    const Notification* update = h.inputMethod->last(im::updateMarkedText);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->payload, (NotificationPayload{{"sessionID", std::string("1")},
                                                    {"text", std::string("words")},
                                                    {"awaitingFinalPolish", s.polish},
                                                    {"liveDictation", s.live}}));
  }
  EXPECT_TRUE(h.bridge->isActiveDraftApplied());
}

TEST(BridgeDrafts, AnEmptyDraftIsADraftAndOtherSessionsAreIgnored) {
  BridgeHarness h;
  h.begin(1);
  h.bridge->updateMarkedText("", 1, false);
  h.bridge->updateMarkedText("stale", 0, false);
  h.settle();
  ASSERT_EQ(h.inputMethod->count(im::updateMarkedText), 1u);
  EXPECT_EQ(payloadString(h.inputMethod->last(im::updateMarkedText)->payload, "text"), "");
}

TEST(BridgeDrafts, AwaitingFinalPolishResendsOnlyARealText) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    size_t updates;
  };
  const Case cases[] = {{"text", std::string("hello"), 1}, {"spaces only", std::string("  \n"), 0}, {"none", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.begin(2);
    h.bridge->beginAwaitingFinalPolish(2, c.text);
    h.bridge->beginAwaitingFinalPolish(2, std::string("again"));
    h.settle();
    EXPECT_EQ(h.inputMethod->count(im::updateMarkedText), c.updates);
    EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: begin awaiting final polish session=2"), 1u);
  }
}

TEST(BridgeDrafts, AccessibilityDraftsReplaceTheUsersSelectionInTheOriginalText) {
  struct Case {
    const char* name;
    int64_t location, length;
    std::vector<std::string> drafts;
    std::string text;
    int64_t caret;
  };
  const Case cases[] = {
      {"one after another", 5, 6, {" there", " there now"}, "Hello there now", 15},
      {"selection beyond the end", 40, 3, {"!"}, "Hello world!", 12},
      {"caret at the start", 0, 0, {"Oh. "}, "Oh. Hello world", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.editor->focusedField->setText("Hello world");
    h.editor->focusedField->select(c.location, c.length);
    h.editor->focusedField->reportedSelection = AccessibilityRange{c.location, c.length};
    ASSERT_EQ(beginDirect(h, 3), DraftDeliveryMode::accessibilityDraft);
    for (const auto& d : c.drafts) h.bridge->updateMarkedText(d, 3, false);
    EXPECT_EQ(h.editor->focusedField->text(), c.text);
    EXPECT_EQ(h.editor->focusedField->selection().location, c.caret);
    EXPECT_TRUE(h.bridge->isActiveDraftApplied());
  }
}

TEST(BridgeDrafts, AnAccessibilityDraftThatLostItsElementWritesNothing) {
  BridgeHarness h;
  h.editor->focusedField->setText("Hello");
  ASSERT_EQ(beginDirect(h, 3), DraftDeliveryMode::accessibilityDraft);
  h.desktop.workspace->openWindow(BridgeHarness::editorPID);
  h.bridge->updateMarkedText(" there", 3, false);
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: accessibility draft lost focus session=3"));
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  EXPECT_EQ(h.desktop.workspace->application(BridgeHarness::editorPID)->otherWindows.begin()->second->text(), "Hello");
}

// A field that answers an Accessibility edit as done and drops it (Firefox's
// text area with its accessibility on): its draft does not count, nothing
// more is written into it, the user's caret stays, and the final text is
// left to the caller, which inserts it once: after a draft that shows late
// has been taken out, and after what the user typed meanwhile.
TEST(BridgeDrafts, AFieldThatDropsAccessibilityEditsTakesTheFinalTextFromTheCaller) {
  struct Case {
    const char* name;
    std::function<void(sim::SimTextField&)> meanwhile;
    std::string field;
  };
  const Case cases[] = {
      {"dropped", [](sim::SimTextField&) {}, "Hello world. We can review."},
      {"the first draft shows late",
       [](sim::SimTextField& field) {
         field.dropsValueWrites = false;
         field.setText("Hello world. we can");
       },
       "Hello world. We can review."},
      {"the user typed", [](sim::SimTextField& field) { field.type(u"ok "); }, "Hello world. ok We can review."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    auto field = h.editor->focusedField;
    field->setText("Hello world. ");
    field->dropsValueWrites = true;
    ASSERT_EQ(beginDirect(h, 3), DraftDeliveryMode::accessibilityDraft);
    h.bridge->updateMarkedText("we can", 3, false);
    EXPECT_EQ(field->selection().location, 13);
    h.bridge->updateMarkedText("we can review", 3, false);
    EXPECT_FALSE(h.bridge->isActiveDraftApplied());
    EXPECT_EQ(h.countLogged("IBusTextInsertionBridge: accessibility draft session=3"), 1u) << "written once only";
    EXPECT_TRUE(h.logged("IBusTextInsertionBridge: the field did not show the accessibility draft session=3; "
                         "nothing more is written into it"));
    c.meanwhile(*field);
    EXPECT_FALSE(h.bridge->commit("We can review.", 3));
    EXPECT_FALSE(h.bridge->leftDraftInField(3));
    h.inserter->insert("We can review.", false, nullptr);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(field->text(), c.field);
  }
}

TEST(BridgeDrafts, TypedDraftsWaitForAWordBoundary) {
  struct Case {
    const char* previous;
    std::string next;
    bool deferred;
  };
  const Case cases[] = {
      {"hel", "hello", true},
      {"hel", "hello ", false},
      {"hel", "hello,", false},
      {"hel", "hello\n", false},
      {"hello", "he", false},
      {"a", "a" + std::string(11, 'b'), true},
      {"a", "a" + std::string(12, 'b'), false},
      {"", "hello", false},
      {"hi", "hi 👋 ", false},
      {"hi", "hi😀", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " -> " + c.next);
    EXPECT_EQ(SystemIBusTextInsertionBridge::shouldDeferEventTypedDraft(c.previous, c.next), c.deferred);
  }
}

TEST(BridgeDrafts, TypedDraftsAreRetypedAtBoundariesOnly) {
  BridgeHarness h;
  ASSERT_EQ(beginDirect(h, 4, false), DraftDeliveryMode::eventTypedDraft);
  h.bridge->updateMarkedText("hel", 4, false);
  EXPECT_EQ(h.editor->focusedField->text(), "hel");
  h.bridge->updateMarkedText("hello", 4, false);
  EXPECT_EQ(h.editor->focusedField->text(), "hel") << "deferred";
  h.bridge->updateMarkedText("hello there.", 4, false);
  EXPECT_EQ(h.editor->focusedField->text(), "hello there.");
  const size_t presses = h.desktop.keyboard->presses.size();
  h.bridge->updateMarkedText("hello there.", 4, false);
  EXPECT_EQ(h.desktop.keyboard->presses.size(), presses) << "an unchanged draft types nothing";
  EXPECT_TRUE(h.logged("IBusTextInsertionBridge: event typed draft session=4 length=12 applied=true unchanged=true"));
}

// The user holds a modifier that no synthetic key can hide (right Alt on a
// physical keyboard): a draft would reach the field as Alt+letters and its
// removal as Alt+Shift+Left. None is typed meanwhile, the user's text stays,
// and the final text goes in once the key is up.
TEST(BridgeDrafts, NoDraftIsTypedWhileTheUserHoldsAModifierThatCannotBeHidden) {
  BridgeHarness h;
  h.editor->focusedField->setText("Start. ");
  ASSERT_EQ(beginDirect(h, 4, false), DraftDeliveryMode::eventTypedDraft);
  h.desktop.keyboard->modifierHeldElsewhere = true;
  h.bridge->updateMarkedText("we can ", 4, false);
  h.bridge->updateMarkedText("we can review the ", 4, false);
  EXPECT_EQ(h.editor->focusedField->text(), "Start. ");
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  h.desktop.keyboard->modifierHeldElsewhere = false;
  const std::string final = "We can review the budget.";
  if (!h.bridge->commit(final, 4)) h.inserter->insert(final, false, nullptr);
  h.desktop.time->runUntilIdle();
  EXPECT_EQ(h.editor->focusedField->text(), "Start. " + final);
}

// The keys stop half way through a typed draft (the user pressed a key that
// holds them back): the start that went in is the draft from then on, so
// the next draft, the final text or a cancel takes it out; no fragment of it
// stays beside them.
TEST(BridgeDrafts, ADraftTypedOnlyInPartIsNoFragmentLeftBehind) {
  const std::string draft = "we can review the budget ";  // two chunks of typing
  const std::string final = "We can review the budget together next week.";
  using Step = std::function<void(BridgeHarness&)>;
  auto finish = [](const std::string& text) {
    return [text](BridgeHarness& h) {
      if (!h.bridge->commit(text, 4)) h.inserter->insert(text, false, nullptr);
    };
  };
  // Typing stops after the first chunk of what comes next, and only typing.
  auto stopTypingAfterOneChunk = [](BridgeHarness& h) {
    h.desktop.keyboard->onPress = [&h](const sim::SimKeyboard::Press& press) {
      if (!press.text.empty()) h.desktop.keyboard->refusedKeyCodes.insert(keyCode::a);
    };
  };
  struct Case {
    const char* name;
    Step then;
    bool stopsAgain;
    std::string field;
  };
  const Case cases[] = {
      {"a newer draft", [](BridgeHarness& h) { h.bridge->updateMarkedText("we can review the budget together ", 4, false); },
       false, "Start. we can review the budget together "},
      {"the final text", finish(final), false, "Start. " + final},
      {"a cancel", [](BridgeHarness& h) { h.bridge->cancel(4); }, false, "Start. "},
      {"the final text, itself typed only in part", finish(final), true, "Start. " + final},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.editor->focusedField->setText("Start. ");
    ASSERT_EQ(beginDirect(h, 4, false), DraftDeliveryMode::eventTypedDraft);
    stopTypingAfterOneChunk(h);
    h.bridge->updateMarkedText(draft, 4, false);
    ASSERT_EQ(h.editor->focusedField->text(), "Start. " + draft.substr(0, 20));
    h.desktop.keyboard->onPress = nullptr;
    h.desktop.keyboard->refusedKeyCodes.clear();
    if (c.stopsAgain) stopTypingAfterOneChunk(h);
    c.then(h);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(h.editor->focusedField->text(), c.field);
  }
}

// A typed swap turns the main loop between its keys (select back, delete,
// type), so a newer draft, the final commit or a cancel can come due in the
// middle of it. Whatever comes then must neither act on the half-done swap
// nor on the draft record it has not updated yet: the field ends holding
// exactly what the last step asked for.
TEST(BridgeDrafts, WorkDueInTheMiddleOfATypedSwapWaitsForIt) {
  const std::string final = "We can review the budget together next week.";
  using Step = std::function<void(BridgeHarness&)>;
  const Step draft = [](BridgeHarness& h) { h.bridge->updateMarkedText("we can review ", 4, false); };
  const Step newerDraft = [](BridgeHarness& h) { h.bridge->updateMarkedText("we can review the budget ", 4, false); };
  // What the finaliser does with the final text.
  auto finish = [](const std::string& text) {
    return [text](BridgeHarness& h) {
      if (!h.bridge->commit(text, 4)) h.inserter->insert(text, false, nullptr);
    };
  };
  const Step cancel = [](BridgeHarness& h) { h.bridge->cancel(4); };
  struct Case {
    const char* name;
    Step swap, during;
    std::string field;
  };
  const Case cases[] = {
      {"a newer draft", draft, newerDraft, "Dear Bob, we can review the budget "},
      {"the final text, inserted by the caller when the bridge cannot", draft, finish(final), "Dear Bob, " + final},
      {"the final text, the same as the draft being replaced", draft, finish("we "), "Dear Bob, we "},
      {"a cancel", draft, cancel, "Dear Bob, "},
      {"a draft during the final text", finish(final), newerDraft, "Dear Bob, " + final},
      {"a draft during the cancel", cancel, newerDraft, "Dear Bob, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    ASSERT_NO_FATAL_FAILURE(typeDraftAfterTheGreeting(h));
    h.desktop.time->async([&h, &c] { c.during(h); });
    c.swap(h);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(h.editor->focusedField->text(), c.field);
  }
}

// The trigger pressed again while the final text's keys go out: the next
// session begins in the middle of the commit, as the recogniser starts one
// (the old session cancelled, the new one begun). The field ends with the
// final text once, and the new session is left as it began. Begun while the
// draft came out, the final text is the caller's to insert, ahead of the new
// session's drafts; begun while the final text was typed, it stays.
TEST(BridgeDrafts, ASessionBegunDuringATypedCommitIsLeftAlone) {
  const std::string final = "We can review the budget together next week.";
  struct Case {
    const char* name;
    bool duringTheFinal;
  };
  const Case cases[] = {{"while the draft comes out", false}, {"while the final text is typed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    ASSERT_NO_FATAL_FAILURE(typeDraftAfterTheGreeting(h));
    auto nextSession = [&h] {
      h.bridge->cancelActiveSession("cancelAnyActiveSession session=4");
      h.inserter->captureTarget();
      h.bridge->beginSession(5, h.inserter);
    };
    if (c.duringTheFinal) {
      h.desktop.keyboard->onPress = [&h, nextSession](const sim::SimKeyboard::Press& press) {
        if (press.text.empty()) return;
        h.desktop.keyboard->onPress = nullptr;
        h.desktop.time->async(nextSession);
      };
    } else {
      h.desktop.time->async(nextSession);
    }
    const bool delivered = h.bridge->commit(final, 4);
    EXPECT_EQ(delivered, c.duringTheFinal);
    if (!delivered) h.inserter->insert(final, false, nullptr);
    h.desktop.time->runUntilIdle();
    EXPECT_EQ(h.editor->focusedField->text(), "Dear Bob, " + final);
    EXPECT_EQ(h.bridge->activeSessionIdentifier(), "5");
    EXPECT_EQ(h.bridge->activeMode(), DraftDeliveryMode::eventTypedDraft);
  }
}

// A NUL or an escape in a recogniser's partial text never reaches the field,
// whichever way the draft goes there.
TEST(BridgeDrafts, ControlCharactersOfADraftNeverReachTheField) {
  const std::string draft("deploy\0 the\x1b build\r\nnow\t", 24);
  const std::string clean = "deploy the build\nnow\t";
  {
    BridgeHarness h;
    h.begin(1);
    h.bridge->updateMarkedText(draft, 1, false);
    h.settle();
    ASSERT_EQ(h.inputMethod->count(im::updateMarkedText), 1u);
    EXPECT_EQ(payloadString(h.inputMethod->last(im::updateMarkedText)->payload, "text"), clean);
  }
  {
    BridgeHarness h;
    h.editor->focusedField->setText("");
    ASSERT_EQ(beginDirect(h, 2), DraftDeliveryMode::accessibilityDraft);
    h.bridge->updateMarkedText(draft, 2, false);
    EXPECT_EQ(h.editor->focusedField->text(), clean);
  }
  {
    BridgeHarness h;
    ASSERT_EQ(beginDirect(h, 3, false), DraftDeliveryMode::eventTypedDraft);
    h.bridge->updateMarkedText(draft, 3, false);
    EXPECT_EQ(h.editor->focusedField->text(), clean);
  }
}

TEST(BridgeDrafts, FinalInsertOnlyTakesNoDraft) {
  BridgeHarness h;
  h.desktop.workspace->bringToFront(std::nullopt);
  ASSERT_EQ(beginDirect(h, 5), DraftDeliveryMode::finalInsertOnly);
  h.bridge->updateMarkedText("words", 5, false);
  EXPECT_FALSE(h.bridge->isActiveDraftApplied());
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
}

TEST(BridgeLevels, LevelsAreThrottledUnlessTheyMove) {
  struct Post {
    double after;
    float level;
    std::optional<double> posted;
  };
  const Post posts[] = {
      {0, 0.50f, 0.50}, {0.01, 0.52f, std::nullopt}, {0.01, 0.56f, 0.56}, {0.07, 0.56f, 0.56},
      {0.01, 1.3f, 1.0},  {0.01, -0.5f, 0.0},          {0.01, 0.02f, std::nullopt},
  };
  BridgeHarness h;
  h.begin(6);
  h.bridge->postAudioLevel(6, 0.9f);
  h.settle();
  EXPECT_EQ(h.inputMethod->count(im::audioLevelUpdate), 0u) << "nothing before live dictation";
  h.bridge->beginLiveDictation(6);
  for (const auto& p : posts) {
    SCOPED_TRACE(p.level);
    h.desktop.time->advance(p.after);
    const size_t before = h.inputMethod->count(im::audioLevelUpdate);
    h.bridge->postAudioLevel(6, p.level);
    h.settle();
    ASSERT_EQ(h.inputMethod->count(im::audioLevelUpdate), before + (p.posted ? 1 : 0));
    if (p.posted) {
      const auto& payload = h.inputMethod->last(im::audioLevelUpdate)->payload;
      EXPECT_NEAR(*payloadNumber(payload, "audioLevel"), *p.posted, 1e-6);
      EXPECT_EQ(payloadString(payload, "sessionID"), "6");
    }
  }
}

TEST(BridgeLevels, OnlyTheActiveNativeLiveSessionPostsLevels) {
  BridgeHarness h;
  ASSERT_EQ(beginDirect(h, 7), DraftDeliveryMode::accessibilityDraft);
  h.bridge->beginLiveDictation(7);
  h.bridge->postAudioLevel(7, 0.5f);
  h.bridge->postAudioLevel(8, 0.9f);
  h.settle();
  EXPECT_EQ(h.inputMethod->count(im::audioLevelUpdate), 0u);
}

}  // namespace
}  // namespace vk
