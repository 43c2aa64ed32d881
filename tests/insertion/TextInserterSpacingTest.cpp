/*
 * Checks how a new text is joined to the insertion before it: by a space, a capital letter, both
 * or nothing. Some tests ask `applySpacing` for the result directly, while others insert through
 * the harness and read the field that received the text. The join depends on what was inserted
 * last, how long ago, and whether the current target is still the element that received it. Time
 * is simulated, so a test moves it by hand, and a changed target counts once `captureTarget` has
 * run.
 */
#include <gtest/gtest.h>

#include "InserterHarness.h"

namespace vk {
namespace {

using testsupport::InserterHarness;

TEST(TextInserterSpacingTest, JoinsATextToTheInsertionBeforeIt) {
  struct Case {
    const char* name;
    // When this is none, `insert` is never called, so `applySpacing` runs with no record to join
    // to.
    std::optional<std::string> previous;  // none: nothing inserted yet
    double secondsLater;
    std::string text;
    bool casual;
    std::string expected;
  };
  // The space and the capital are decided separately: "Hello." then "world" gives " World", while
  // "Hello" then "world" gives " world". Casual lower-cases the text even when nothing is joined,
  // as "New York" after 60 seconds shows.
  const Case cases[] = {
      {"after a full stop", "Hello.", 5, "world", false, " World"},
      {"casual never capitalises", "Hello.", 5, "world", true, " world"},
      {"after a question mark", "Ready?", 1, "yes", false, " Yes"},
      {"after an exclamation mark", "Done!", 1, "next", false, " Next"},
      {"capitalising may lengthen the first character", "Done.", 1, "\u00dfig", false, " SSig"},
      {"only the first character is capitalised", "Done.", 1, "iPhone case", false, " IPhone case"},
      {"casual lower-cases the whole result", "Hello.", 1, "New York", true, " new york"},
      {"after a letter a space, no capital", "Hello", 1, "world", false, " world"},
      {"a space even before a comma", "Hello", 1, ", then", false, " , then"},
      {"after a space nothing is added", "Hello ", 1, "world", false, "world"},
      {"after a line feed nothing is added", "Hello\n", 1, "world", false, "world"},
      {"after a paragraph separator nothing is added", "Hello\u2029", 1, "world", false, "world"},
      {"after an emoji with a skin tone", "Nice \U0001F44D\U0001F3FD", 1, "thanks", false, " thanks"},
      {"just inside the window", "Hello.", 14.9, "world", false, " World"},
      {"at the end of the window the raw text", "Hello.", 15.0, "world", false, "world"},
      {"long after, casual still lower-cases", "Hello.", 60, "New York", true, "new york"},
      {"nothing inserted yet", std::nullopt, 0, "Hello World", false, "Hello World"},
      {"nothing inserted yet, casual", std::nullopt, 0, "Hello World", true, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    h.targetEditor();
    if (c.previous) h.insert(*c.previous);
    h.desktop.time->advance(c.secondsLater);
    // Drops what the first insertion logged, so the check below sees only the lines of this
    // `applySpacing` call.
    h.logs.clear();
    EXPECT_EQ(h.inserter->applySpacing(c.text, c.casual), c.expected);
    // The window is open-ended: 14.9 seconds still joins and 15.0 does not. A previous text ending
    // in a space or line feed counts as joined too, although its result equals the raw text.
    const bool joined = c.previous && c.secondsLater < 15;
    EXPECT_EQ(h.logged("TextInserter: no recent insertion, using raw text"), !joined);
  }
}

TEST(TextInserterSpacingTest, TheLogShowsTheLastCharacterAndTheResult) {
  InserterHarness h;
  auto editor = h.targetEditor();
  h.insert("Hello.");
  h.insert("world");
  EXPECT_TRUE(h.logged("TextInserter: spacing adjusted (lastChar='.') \u2192 ' World'"));
  EXPECT_TRUE(h.logged("TextInserter: inserting ' World' (raw='world')"));
  EXPECT_EQ(editor->focusedField->text(), "Hello. World");
}

// The record is what was put into the target after spacing: the third text
// is joined to the second as inserted, not to its raw form.
TEST(TextInserterSpacingTest, EachInsertionIsJoinedToTheOneJustBefore) {
  InserterHarness h;
  auto editor = h.targetEditor();
  h.insert("One.");
  // Each gap is 10 seconds, so the third text comes 20 seconds after the first but still inside
  // the window of the second.
  h.desktop.time->advance(10);
  h.insert("two");
  h.desktop.time->advance(10);
  h.insert("three");
  EXPECT_EQ(editor->focusedField->text(), "One. Two three");
}

// The previous insertion is joined to only in the element that received it.
TEST(TextInserterSpacingTest, OnlyTheTargetThatReceivedTheLastInsertionIsJoinedToIt) {
  enum class Move { none, otherApplication, otherWindow, otherField, emptiedField, caretAtStart };
  struct Case {
    const char* name;
    Move move;
    std::string expected;
  };
  const Case cases[] = {
      {"the same field", Move::none, "Ready? Yes"},
      {"another application", Move::otherApplication, "yes"},
      {"another window of the same application", Move::otherWindow, "yes"},
      {"another field of the same window", Move::otherField, "yes"},
      {"the field the user emptied", Move::emptiedField, "yes"},
      {"the caret moved to the start", Move::caretAtStart, "yesReady?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto editor = h.targetEditor();
    h.insert("Ready?");
    // One second is well inside the window, so raw text in the cases below can only come from the
    // changed target.
    h.desktop.time->advance(1);
    auto field = editor->focusedField;
    switch (c.move) {
      case Move::none:
        break;
      case Move::otherApplication:
        field = h.front(20, "org.gnome.Terminal")->focusedField;
        break;
      case Move::otherWindow:
        h.desktop.workspace->openWindow(InserterHarness::editorPID);
        field = editor->focusedField;
        break;
      case Move::otherField:
        // The new field already holds text, so the inserted "yes" ends up as "Notes: yes"; the
        // check below allows for this instead of using the table's value.
        field = editor->focusedField = std::make_shared<sim::SimTextField>("Notes: ");
        break;
      case Move::emptiedField:
        field->setText("");
        break;
      case Move::caretAtStart:
        // The field and its text stay the same; only the caret no longer follows the inserted
        // text, and "yes" lands before "Ready?".
        field->select(0, 0);
        break;
    }
    // Runs in the unmoved case as well, which shows that capturing the same field again keeps the
    // join.
    h.inserter->captureTarget();
    h.logs.clear();
    h.insert("yes");
    EXPECT_EQ(field->text(), c.move == Move::otherField ? "Notes: yes" : c.expected);
    EXPECT_EQ(h.logged("TextInserter: last insertion went elsewhere, using raw text"), c.move != Move::none);
  }
}

// Tk's windows say nothing of their process: two such applications are still
// two targets, told apart by their windows.
TEST(TextInserterSpacingTest, WindowsWithoutAProcessAreToldApartByTheWindow) {
  struct Case {
    const char* name;
    bool sameApplication;
    std::string expected;
  };
  const Case cases[] = {{"the same window", true, "Ready? Yes"}, {"another such application", false, "yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InserterHarness h;
    auto first = h.front(30, "Tk", "first");
    // Must be set before the capture, which then records a target without a process ID.
    first->tellsProcessID = false;
    h.inserter->captureTarget();
    EXPECT_EQ(h.inserter->targetPID(), std::nullopt);
    EXPECT_TRUE(h.logged("TextInserter: captured target pid=0 (?) window=0x" + std::to_string(first->window)));
    h.insert("Ready?");
    auto field = first->focusedField;
    if (!c.sameApplication) {
      // Shares the name "Tk" with the first and also hides its process, which leaves the window to
      // tell them apart.
      auto second = h.front(31, "Tk", "second");
      second->tellsProcessID = false;
      field = second->focusedField;
      h.inserter->captureTarget();
    }
    h.insert("yes");
    EXPECT_EQ(field->text(), c.expected);
  }
}

TEST(TextInserterSpacingTest, AClockSetBackDoesNotJoinToAnOldInsertion) {
  InserterHarness h;
  h.targetEditor();
  h.insert("Hello.");
  // The last insertion now lies an hour in the future. Its age is negative, so a test for less
  // than 15 seconds alone would still join and give " World".
  h.desktop.time->setWallTime(h.desktop.time->now() - std::chrono::hours(1));
  EXPECT_EQ(h.inserter->applySpacing("world", false), "world");
}

}  // namespace
}  // namespace vk
