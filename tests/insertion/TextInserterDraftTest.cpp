#include <gtest/gtest.h>

#include <functional>

#include "InserterHarness.h"

namespace vk {
namespace {

using testsupport::InserterHarness;

TEST(TextInserterDraftTest, BringingTheTargetForwardWhileASessionIsLive) {
  struct Case {
    const char* name;
    bool captured;
    bool inFront;
    bool activates;
    std::optional<std::string> frontmostID;  // of what is in front instead
    bool result;
    double waited;
    std::string line;
  };
  const Case cases[] = {
      {"no target", false, false, true, "com.example.other", false, 0,
       "TextInserter: activateCapturedTarget skipped (no target)"},
      {"already in front", true, true, true, std::nullopt, true, 0,
       "TextInserter: live-text target already frontmost pid=10"},
      {"comes forward", true, false, true, "com.example.other", true, 0.03,
       "TextInserter: live-text target activated pid=10"},
      {"never comes forward", true, false, false, "com.example.other", false, 0.25,
       "TextInserter: live-text target activation timed out pid=10 frontmostBundleID=com.example.other"},
      {"never comes forward, nothing in front", true, false, false, std::nullopt, false, 0.25,
       "TextInserter: live-text target activation timed out pid=10 frontmostBundleID=nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.front(InserterHarness::editorPID, "com.example.editor");
    editor->activates = c.activates;
    if (c.captured) h.inserter->captureTarget();
    if (!c.inFront) {
      if (c.frontmostID)
        h.front(99, c.frontmostID);
      else
        h.desktop.workspace->bringToFront(std::nullopt);
    }
    const double start = h.desktop.time->seconds();
    EXPECT_EQ(h.inserter->activateCapturedTarget(0.25), c.result);
    EXPECT_NEAR(h.desktop.time->seconds() - start, c.waited, 1e-9);
    EXPECT_TRUE(h.logged(c.line)) << c.line;
  }
}

TEST(TextInserterDraftTest, TheLoopKeepsServingOtherWorkWhileItWaits) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->activates = false;
  h.otherAppInFront();
  bool served = false;
  h.desktop.time->postAfter(0.1, [&served] { served = true; });
  EXPECT_FALSE(h.inserter->activateCapturedTarget(0.25));
  EXPECT_TRUE(served);
}

// The field holds the user's own text and then a typed live draft after it.
// The draft is deleted back by its characters, never undone (many fields
// keep no undo, and in a terminal Control-Z stops the program) nor selected
// back (Firefox spends a Shift-Left at every soft line wrap).
TEST(TextInserterDraftTest, ATypedDraftIsSwappedForTheNewerOne) {
  const std::string thumbs = "thumbs \U0001F44D\U0001F3FD up";
  struct Case {
    const char* name;
    std::string previous;
    std::string next;
    std::set<uint16_t> refused;
    TypedDraftSwap result;
    std::string fieldAfter;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"delete back, type", "hello wor", "hello world", {}, TypedDraftSwap::swapped,
       "Dear Bob, hello world", {"TextInserter: replaceTypedDraft previousLength=9 newLength=11"}},
      {"no previous draft: only the typing", "", "hello", {}, TypedDraftSwap::swapped, "Dear Bob, hello",
       {"TextInserter: replaceTypedDraft previousLength=0 newLength=5"}},
      {"no new draft: only the removal", "hello", "", {}, TypedDraftSwap::swapped, "Dear Bob, ",
       {"TextInserter: replaceTypedDraft previousLength=5 newLength=0"}},
      {"the draft is deleted by characters", thumbs, "new", {}, TypedDraftSwap::swapped, "Dear Bob, new",
       {"TextInserter: replaceTypedDraft previousLength=11 newLength=3"}},
      {"nothing to delete with", "hello", "new", {keyCode::deleteKey}, TypedDraftSwap::previousKept,
       "Dear Bob, hello", {"TextInserter: replaceTypedDraft failed to delete previous draft"}},
      {"nothing to type with", "hello", "new", {keyCode::a}, TypedDraftSwap::previousRemoved, "Dear Bob, ",
       {"TextInserter: replaceTypedDraft failed to type new draft"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, ");
    ASSERT_EQ(h.backend->typeText(c.previous), c.previous);
    h.desktop.pasteboard->setString("user");
    h.desktop.keyboard->presses.clear();
    // The first draft may have to bring the target back; a later one finds it in front.
    if (c.previous.empty()) h.otherAppInFront();
    h.desktop.keyboard->refusedKeyCodes = c.refused;

    EXPECT_EQ(h.inserter->replaceTypedDraft(c.previous, c.next, false).swap, c.result);
    EXPECT_EQ(editor->focusedField->text(), c.fieldAfter);
    for (const auto& line : c.lines) EXPECT_TRUE(h.logged(line)) << line;
    EXPECT_EQ(h.desktop.pasteboard->string(), "user") << "the clipboard is never touched";
    for (const auto& p : h.desktop.keyboard->presses) EXPECT_NE(p.keyCode, keyCode::z) << "no undo key";
  }
}

// The keys stop half way through a new draft: its start is in the field, and
// the caller is told which, so the next swap deletes back exactly that.
TEST(TextInserterDraftTest, ADraftTypedOnlyInPartIsToldAndTakenOutByTheNextSwap) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->focusedField->setText("Dear Bob, ");
  ASSERT_EQ(h.backend->typeText("we "), "we ");
  const std::string next = "we can review the budget together";
  h.desktop.keyboard->pressesLeft = 3 + 1;  // the deletes and one chunk

  const TypedDraftResult result = h.inserter->replaceTypedDraft("we ", next, false);
  EXPECT_EQ(result.swap, TypedDraftSwap::partlyTyped);
  EXPECT_EQ(result.typed, next.substr(0, 20));
  EXPECT_EQ(editor->focusedField->text(), "Dear Bob, " + result.typed);
  EXPECT_TRUE(h.logged("TextInserter: replaceTypedDraft typed the new draft only in part (20 of 33 characters)"));

  h.desktop.keyboard->pressesLeft.reset();
  EXPECT_EQ(h.inserter->replaceTypedDraft(result.typed, next, false).swap, TypedDraftSwap::swapped);
  EXPECT_EQ(editor->focusedField->text(), "Dear Bob, " + next);
}

// The user went to another window while speaking: whatever happened there,
// the draft may no longer sit before the caret, so it is left alone.
TEST(TextInserterDraftTest, ADraftIsLeftAloneOnceTheTargetLostTheFront) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->focusedField->setText("Dear Bob, ");
  ASSERT_EQ(h.backend->typeText("hello"), "hello");
  h.otherAppInFront();
  h.desktop.keyboard->presses.clear();

  EXPECT_EQ(h.inserter->replaceTypedDraft("hello", "hello world", true).swap, TypedDraftSwap::previousKept);
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(editor->focusedField->text(), "Dear Bob, hello");
  EXPECT_TRUE(h.logged("TextInserter: replaceTypedDraft left the draft (the target lost the front since it was typed)"));
}

// The final text is on its way and the typed draft has to come out first.
// Its Backspaces must take only what our keys typed: where the draft may no
// longer stand right before the caret as typed (the user typed or clicked in
// the field, or the field reads otherwise), it stays with the user's text,
// the final text does not go in beside it (nor a Return after it), and the
// user is told. Where the dictation's window was left for another, the
// insertion brings it back and takes the draft out there first.
TEST(TextInserterDraftTest, ADraftIsTakenOutOnlyWhileItStillStandsBeforeTheCaret) {
  const std::string draft = "hello world", final = "Hello world.";
  using Step = std::function<void(InserterHarness&, sim::SimApplication& editor)>;
  struct Case {
    const char* name;
    bool readable;
    Step meanwhile;
    std::string field;  // the editor's text at the end; final: the final went in
  };
  auto userTypes = [](InserterHarness& h, sim::SimApplication&) { h.desktop.typeAsTheUser(" xyz1"); };
  auto userClicks = [](InserterHarness& h, sim::SimApplication&) { h.desktop.clickAsTheUser(3); };
  auto elsewhere = [](InserterHarness& h, sim::SimApplication&) {
    h.otherAppInFront();
    h.desktop.typeAsTheUser("notes");
  };
  const Case cases[] = {
      {"nothing happened", true, nullptr, "Dear Bob, " + final},
      {"nothing seen, the field cannot be read", false, nullptr, "Dear Bob, " + final},
      {"the user typed", true, userTypes, "Dear Bob, hello world xyz1"},
      {"the user typed, the field cannot be read", false, userTypes, "Dear Bob, hello world xyz1"},
      {"the user clicked", true, userClicks, "Dear Bob, hello world"},
      {"the user clicked, the field cannot be read", false, userClicks, "Dear Bob, hello world"},
      {"the user typed while it was deleted back", false,
       [](InserterHarness& h, sim::SimApplication&) {
         h.desktop.keyboard->afterPress = [&h, deletes = 0](const sim::SimKeyboard::Press& press) mutable {
           if (press.keyCode == keyCode::deleteKey && ++deletes == 3) h.desktop.typeAsTheUser(" xyz1");
         };
       },
       "Dear Bob, hello wo xyz1"},
      {"the trigger let go while it was deleted back", false,
       [](InserterHarness& h, sim::SimApplication&) {
         h.desktop.keyboard->afterPress = [&h, deletes = 0](const sim::SimKeyboard::Press& press) mutable {
           if (press.keyCode == keyCode::deleteKey && ++deletes == 3) h.desktop.keyEvents->flagsChanged(61, 0);
         };
       },
       "Dear Bob, " + final},
      {"the caret moved without a key or click seen", true,
       [](InserterHarness&, sim::SimApplication& editor) { editor.focusedField->select(3, 0); },
       "Dear Bob, hello world"},
      {"the user typed in another window", false, elsewhere, "Dear Bob, " + final},
      {"the user came back with a click", false,
       [&](InserterHarness& h, sim::SimApplication& editor) {
         elsewhere(h, editor);
         h.desktop.workspace->bringToFront(InserterHarness::editorPID);
         h.desktop.clickAsTheUser(3);
       },
       "Dear Bob, hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, ");
    editor->focusedField->exposesValue = c.readable;
    // Keys before the draft are no concern of its removal.
    h.desktop.typeAsTheUser("!");
    editor->focusedField->setText("Dear Bob, ");
    ASSERT_EQ(h.inserter->replaceTypedDraft("", draft, false).swap, TypedDraftSwap::swapped);
    h.desktop.pasteboard->setString("user");
    if (c.meanwhile) c.meanwhile(h, *editor);
    const std::string other = h.desktop.workspace->application(99) ? "notes" : "";

    const bool goesIn = c.field == "Dear Bob, " + final;
    const TypedDraftSwap removal = h.inserter->replaceTypedDraft(draft, "", true).swap;
    if (removal == TypedDraftSwap::swapped) {
      EXPECT_TRUE(goesIn) << "the draft was deleted back";
    }
    h.insert(final);
    h.await([&](TextInserter::Completion done) { h.inserter->pressReturn(std::move(done)); });
    h.desktop.time->advance(6);

    EXPECT_EQ(editor->focusedField->text(), c.field + (goesIn ? "\n" : ""));
    if (auto app = h.desktop.workspace->application(99)) {
      EXPECT_EQ(app->focusedField->text(), other);
    }
    EXPECT_EQ(notices, goesIn ? std::vector<std::string>{} : std::vector<std::string>{TextInserter::draftLeftNotice});
    EXPECT_EQ(h.inserter->lastInsertStopped(), !goesIn);
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
  }
}

// While a typed draft shows, the user does something. Only a key pressed
// while the draft's window is in front (a modifier alone and the trigger
// aside) or a click in that window can have changed its field. Where the
// field can be read, the read decides: the draft still right before the
// caret as typed is swapped and taken out for the final text. Otherwise the
// draft stays as it is, with whatever the user typed, and the final text is
// kept in the recent dictations with a notice.
TEST(TextInserterDraftTest, OnlyWhatCanReachTheFieldKeepsTheDraftAndTheFinalTextOut) {
  const std::string final = "Hello world.";
  static constexpr int32_t otherPID = 99;
  static constexpr uint16_t shiftKey = 56, triggerKey = 61, endKey = 119;
  static constexpr uint64_t shiftFlags = 0x20002;
  using Step = std::function<void(InserterHarness&, sim::SimApplication& editor)>;
  struct Case {
    const char* name;
    Step input;
    bool readable;
    // The draft keeps being swapped, and the final text goes in.
    bool goesOn;
    // What the user put in the field, after the draft.
    std::string typed;
  };
  auto click = [](std::optional<uint64_t> window) {
    return [window](InserterHarness& h, sim::SimApplication&) {
      h.desktop.keyEvents->pointerButtonDown(1, sim::SimKeyEvents::Target::otherApplication, window);
    };
  };
  const Step shift = [](InserterHarness& h, sim::SimApplication&) {
    h.desktop.keyEvents->flagsChanged(shiftKey, shiftFlags);
    h.desktop.keyEvents->flagsChanged(shiftKey, 0);
  };
  const Step triggerLetGo = [](InserterHarness& h, sim::SimApplication&) {
    h.desktop.keyEvents->flagsChanged(triggerKey, 0);
  };
  const Step keyElsewhere = [](InserterHarness& h, sim::SimApplication&) {
    h.desktop.workspace->bringToFront(otherPID);
    h.desktop.typeAsTheUser("notes");
    h.desktop.workspace->bringToFront(InserterHarness::editorPID);
  };
  const Step clickElsewhere = [click](InserterHarness& h, sim::SimApplication& editor) {
    click(h.desktop.workspace->application(otherPID)->window)(h, editor);
  };
  const Step clickAtTheEnd = [](InserterHarness& h, sim::SimApplication& editor) {
    h.desktop.clickAsTheUser(editor.focusedField->selection().location);
  };
  const Step clickEarlier = [](InserterHarness& h, sim::SimApplication&) { h.desktop.clickAsTheUser(3); };
  const Step end = [](InserterHarness& h, sim::SimApplication&) { h.desktop.keyEvents->keyDown(endKey); };
  const Step types = [](InserterHarness& h, sim::SimApplication&) { h.desktop.typeAsTheUser(" xyz"); };
  const Case cases[] = {
      {"a modifier alone", shift, false, true, ""},
      {"the trigger let go", triggerLetGo, false, true, ""},
      {"a key while another window is in front", keyElsewhere, false, true, ""},
      {"a click in another window", clickElsewhere, false, true, ""},
      {"a click on no application's window", click(KeyEvent::noWindow), false, true, ""},
      {"a click in the target, the field unread", clickAtTheEnd, false, false, ""},
      {"a click in the target, the caret where it was", clickAtTheEnd, true, true, ""},
      {"a click in the target that moved the caret", clickEarlier, true, false, ""},
      {"a click whose window is unknown, the field unread", click(std::nullopt), false, false, ""},
      {"a click whose window is unknown, the caret where it was", click(std::nullopt), true, true, ""},
      {"End in the target, the field unread", end, false, false, ""},
      {"End in the target, the caret where it was", end, true, true, ""},
      {"typing in the target, the field unread", types, false, false, " xyz"},
      {"typing in the target", types, true, false, " xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    auto other = h.desktop.workspace->launch(otherPID, "com.example.other", "Other");
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, ");
    editor->focusedField->exposesValue = c.readable;
    ASSERT_EQ(h.inserter->replaceTypedDraft("", "hello", false).swap, TypedDraftSwap::swapped);
    c.input(h, *editor);

    const TypedDraftSwap swap = h.inserter->replaceTypedDraft("hello", "hello world", false).swap;
    EXPECT_EQ(swap, c.goesOn ? TypedDraftSwap::swapped : TypedDraftSwap::previousKept);
    // The final text's turn, as the input-method bridge takes it: the draft
    // comes out first, unless it was left; the text is inserted either way.
    if (swap == TypedDraftSwap::swapped) {
      EXPECT_EQ(h.inserter->replaceTypedDraft("hello world", "", true).swap, TypedDraftSwap::swapped);
    }
    h.insert(final);

    EXPECT_EQ(editor->focusedField->text(), c.goesOn ? "Dear Bob, " + final : "Dear Bob, hello" + c.typed);
    EXPECT_EQ(notices, c.goesOn ? std::vector<std::string>{} : std::vector<std::string>{TextInserter::draftLeftNotice});
    EXPECT_EQ(other->focusedField->text(), c.name == std::string("a key while another window is in front") ? "notes" : "");
  }
}

// The key monitor's handlers run a moment after the desktop counted the
// user's key. A swap, or the draft's removal for the final text, that starts
// in between waits for them: the key is judged before any Backspace goes.
TEST(TextInserterDraftTest, AKeyCountedButNotYetHandledStillKeepsTheDraft) {
  for (const bool finalText : {false, true}) {
    SCOPED_TRACE(finalText ? "the removal for the final text" : "a live swap");
    InserterHarness h;
    std::vector<std::string> notices;
    h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, ");
    editor->focusedField->exposesValue = false;
    ASSERT_EQ(h.inserter->replaceTypedDraft("", "hello", false).swap, TypedDraftSwap::swapped);
    h.desktop.keyEvents->deliverLate(h.desktop.time, 0.05);
    h.desktop.typeAsTheUser("x");
    h.desktop.keyboard->presses.clear();

    EXPECT_EQ(h.inserter->replaceTypedDraft("hello", finalText ? "" : "hello world", finalText).swap,
              TypedDraftSwap::previousKept);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "no Backspace went out";
    h.insert("Hello world.");
    EXPECT_EQ(editor->focusedField->text(), "Dear Bob, hellox");
    EXPECT_EQ(notices, std::vector<std::string>{TextInserter::draftLeftNotice});
  }
}

// After the user's key or click in a field that can be read, the read
// decides only once the application has surely taken the input in. It may
// answer a read before it has handled a key that came just ahead of the
// question: one read that shows the draft before the caret is not enough, a
// later one must agree. And one busy for a moment, whose read gets no answer
// in time or whose field does not tell of itself yet, is asked again rather
// than taken for a field that cannot be read.
TEST(TextInserterDraftTest, AReadCountsOnceTheApplicationHasTakenTheUsersInputIn) {
  using Step = std::function<void(InserterHarness&, sim::SimApplication& editor)>;
  struct Case {
    const char* name;
    Step input;
    TypedDraftSwap swap;
    std::string field;
  };
  const Case cases[] = {
      {"a key the editor types after its next answer",
       [](InserterHarness& h, sim::SimApplication& editor) {
         h.desktop.accessibility->answerDelay = 0.01;
         h.desktop.keyEvents->keyDown(keyCode::a);
         h.desktop.time->postAfter(0.015, [&editor] { editor.focusedField->type(u"x"); });
       },
       TypedDraftSwap::previousKept, "Dear Bob, hellox"},
      {"a click, and the editor busy for a moment",
       [](InserterHarness& h, sim::SimApplication& editor) {
         h.desktop.clickAsTheUser(editor.focusedField->selection().location);
         h.desktop.accessibility->answers = false;
         h.desktop.time->postAfter(0.1, [&h] { h.desktop.accessibility->answers = true; });
       },
       TypedDraftSwap::swapped, "Dear Bob, hello world"},
      {"a click, and the field tells of itself only a moment later",
       [](InserterHarness& h, sim::SimApplication& editor) {
         h.desktop.clickAsTheUser(editor.focusedField->selection().location);
         editor.focusedField->exposesValue = false;
         h.desktop.time->postAfter(0.15, [&editor] { editor.focusedField->exposesValue = true; });
       },
       TypedDraftSwap::swapped, "Dear Bob, hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, ");
    ASSERT_EQ(h.inserter->replaceTypedDraft("", "hello", false).swap, TypedDraftSwap::swapped);
    c.input(h, *editor);

    EXPECT_EQ(h.inserter->replaceTypedDraft("hello", "hello world", false).swap, c.swap);
    EXPECT_EQ(editor->focusedField->text(), c.field);
  }
}

// Taking out a draft left in the field reads the field first, turning the
// main loop: the clipboard is looked at after it, so that a copy the user
// makes meanwhile is never what Ctrl+V pastes.
TEST(TextInserterDraftTest, ACopyMadeWhileALeftDraftIsTakenOutIsNeverPasted) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->focusedField->setText("Dear Bob, ");
  std::vector<std::string> notices;
  h.inserter->setOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  h.desktop.pasteboard->setString("user");
  ASSERT_EQ(h.inserter->replaceTypedDraft("", "hello", false).swap, TypedDraftSwap::swapped);
  // Its removal refused by a held key: the draft is left for the final text to take out.
  h.desktop.keyboard->modifierHeldElsewhere = true;
  ASSERT_EQ(h.inserter->replaceTypedDraft("hello", "", true).swap, TypedDraftSwap::previousKept);
  h.desktop.keyboard->modifierHeldElsewhere = false;

  // Each read answers 50 ms after the question: the insertion's own, then the draft's.
  h.desktop.accessibility->answerDelay = 0.05;
  h.desktop.time->postAfter(0.075, [&h] { h.desktop.pasteboard->setString("copied meanwhile"); });
  h.insert("Hello world.");
  h.desktop.time->advance(1);
  EXPECT_EQ(editor->focusedField->text(), "Dear Bob, ");
  EXPECT_EQ(h.desktop.pasteboard->string(), "copied meanwhile");
  EXPECT_EQ(notices, std::vector<std::string>{TextInserter::notFetchedNotice});
}

// The next dictation begins in another window while the last one's draft is
// still in its own: the leftover draft's removal presses no Backspace there,
// where it would take the user's text.
TEST(TextInserterDraftTest, ADraftIsNeverDeletedBackInAnotherWindow) {
  InserterHarness h;
  auto editor = h.targetEditor();
  editor->focusedField->setText("Dear Bob, ");
  ASSERT_EQ(h.inserter->replaceTypedDraft("", "hello world", false).swap, TypedDraftSwap::swapped);
  h.otherAppInFront();
  auto other = h.desktop.workspace->application(99);
  other->focusedField->setText("my notes");
  h.inserter->captureTarget();
  h.desktop.keyboard->presses.clear();

  EXPECT_EQ(h.inserter->replaceTypedDraft("hello world", "", false).swap, TypedDraftSwap::previousKept);
  EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(other->focusedField->text(), "my notes");
  EXPECT_EQ(editor->focusedField->text(), "Dear Bob, hello world");
  EXPECT_TRUE(h.logged("TextInserter: replaceTypedDraft left the draft (it was typed into another window)"));
}

TEST(TextInserterDraftTest, TheRecordFlagMakesTheDraftTheLastInsertion) {
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record);
    InserterHarness h;
    h.targetEditor();
    ASSERT_EQ(h.inserter->replaceTypedDraft("", "Hello.", record).swap, TypedDraftSwap::swapped);
    EXPECT_EQ(h.inserter->applySpacing("world", false), record ? " World" : "world");
  }
}

TEST(TextInserterDraftTest, NoDraftIsTouchedWithoutATargetOrItsActivation) {
  {
    InserterHarness h;
    EXPECT_EQ(h.inserter->replaceTypedDraft("old", "new", true).swap, TypedDraftSwap::previousKept);
    EXPECT_TRUE(h.logged("TextInserter: replaceTypedDraft skipped (no target)"));
    EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  }
  {
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->activates = false;
    h.otherAppInFront();
    EXPECT_EQ(h.inserter->replaceTypedDraft("", "new", true).swap, TypedDraftSwap::previousKept);
    EXPECT_TRUE(h.logged("TextInserter: replaceTypedDraft could not activate target"));
    EXPECT_TRUE(h.desktop.keyboard->presses.empty());
  }
}

TEST(TextInserterDraftTest, TheTargetsFocusedFieldIsSnapshotted) {
  InserterHarness h;
  EXPECT_FALSE(h.inserter->focusedTextSnapshot()) << "no target";
  auto editor = h.targetEditor();
  editor->focusedField->setText("abc");
  h.otherAppInFront();
  auto snapshot = h.inserter->focusedTextSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->text, "abc");
  EXPECT_EQ(snapshot->selectedRange, (SelectionRange{3, 0}));
}

}  // namespace
}  // namespace vk
