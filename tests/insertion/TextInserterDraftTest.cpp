#include <gtest/gtest.h>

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
