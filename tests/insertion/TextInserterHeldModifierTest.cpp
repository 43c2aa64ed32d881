#include <gtest/gtest.h>

#include "InserterHarness.h"

// The user holds a modifier that no key of ours can hide (the trigger pressed
// again on a physical keyboard for the next dictation, Shift, Control or
// Super): a key sent now would be a shortcut, so none is sent. The keys of a
// dictation wait for it to go up and then go in as usual; past the bound the
// operation's own fallback follows, and the user is told.

namespace vk {
namespace {

using testsupport::InserterHarness;

enum class Operation { paste, typing, pressReturn, clear };

struct HeldKeyRun {
  InserterHarness h;
  std::shared_ptr<sim::SimApplication> app;
  std::vector<std::string> notices;
  bool done = false;

  explicit HeldKeyRun(Operation operation) {
    const bool terminal = operation == Operation::typing || operation == Operation::pressReturn;
    app = h.front(InserterHarness::editorPID, terminal ? "org.gnome.Terminal" : "com.example.editor");
    app->submitsLinesOnReturn = true;
    h.inserter->captureTarget();
    if (operation == Operation::pressReturn || operation == Operation::clear) app->focusedField->setText("make test");
    h.desktop.pasteboard->setString("user");
    h.inserter->setOnNotice([this](const std::string& notice) { notices.push_back(notice); });
    h.recordPressTimes();
    h.desktop.keyboard->modifierHeldElsewhere = true;
    auto completion = [this] { done = true; };
    switch (operation) {
      case Operation::paste:
      case Operation::typing:
        h.inserter->insert("ls", false, completion);
        break;
      case Operation::pressReturn:
        h.inserter->pressReturn(completion);
        break;
      case Operation::clear:
        h.inserter->clearTarget(completion);
        break;
    }
  }
};

TEST(TextInserterHeldModifierTest, TheKeysWaitForTheModifierToGoUp) {
  struct Case {
    const char* name;
    Operation operation;
    std::optional<double> letGoAfter;  // none: held past the bound
    std::string field;
    std::vector<std::string> submitted;
    std::string clipboard;
    const char* fallbackLine;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"a paste", Operation::paste, 1.0, "ls", {}, "user", nullptr, {}},
      {"a paste held past the bound", Operation::paste, std::nullopt, "", {}, "ls",
       "TextInserter: Ctrl+V could not be sent through XTest, the text stays on the clipboard to paste by hand", {TextInserter::notPastedOverCopiedNotice}},
      {"typing into a terminal", Operation::typing, 1.0, "ls", {}, "user", nullptr, {}},
      {"typing held past the bound", Operation::typing, std::nullopt, "", {}, "user",
       "TextInserter: direct typing failed", {TextInserter::notTypedNotice}},
      {"the send phrase's Return", Operation::pressReturn, 2.5, "", {"make test"}, "user", nullptr, {}},
      {"Return held past the bound", Operation::pressReturn, std::nullopt, "make test", {}, "user",
       "TextInserter: Return could not be sent through XTest", {}},
      {"clearing the target", Operation::clear, 0.2, "", {}, "user", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldKeyRun run(c.operation);
    InserterHarness& h = run.h;
    const double held = c.letGoAfter.value_or(h.inserter->heldModifierWaitSeconds);
    h.desktop.time->advance(held - 0.01);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "a key went out under the held modifier";
    EXPECT_FALSE(run.done);
    EXPECT_EQ(h.count("TextInserter: keys wait for a held modifier to be let go"), 1u);
    if (c.letGoAfter) h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(h.inserter->heldModifierPollSeconds + 1);
    EXPECT_TRUE(run.done);
    EXPECT_EQ(run.app->focusedField->text(), c.field);
    EXPECT_EQ(run.app->submittedLines, c.submitted);
    EXPECT_EQ(h.desktop.pasteboard->string(), c.clipboard);
    EXPECT_EQ(run.notices, c.notices);
    if (c.letGoAfter) {
      EXPECT_TRUE(h.logged("TextInserter: the held modifier was let go"));
      ASSERT_FALSE(h.pressTimes().empty());
      EXPECT_GE(h.pressTimes().front(), held);
      EXPECT_LE(h.pressTimes().front(), held + h.inserter->heldModifierPollSeconds + 1e-6);
    } else {
      EXPECT_TRUE(h.logged("TextInserter: the held modifier was not let go in time"));
      EXPECT_TRUE(h.logged(c.fallbackLine));
    }
  }
}

// Past the bound the user still holds the key and looks elsewhere: the notice
// is told again once they let go, and says where the text they had copied
// went when the dictation took its place on the clipboard.
TEST(TextInserterHeldModifierTest, TheNoticeIsToldAgainOnceTheKeyGoesUp) {
  for (const bool copiedBefore : {true, false}) {
    SCOPED_TRACE(copiedBefore ? "the user had copied text" : "an empty clipboard");
    HeldKeyRun run(Operation::paste);
    InserterHarness& h = run.h;
    if (!copiedBefore) h.desktop.pasteboard->setItems({});
    const std::string notice =
        copiedBefore ? TextInserter::notPastedOverCopiedNotice : TextInserter::notPastedNotice;
    h.desktop.time->advance(h.inserter->heldModifierWaitSeconds + 1);
    EXPECT_EQ(run.notices, std::vector<std::string>{notice});
    h.desktop.time->advance(30);
    EXPECT_EQ(run.notices.size(), 1u) << "told again while the key is still held";
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(h.inserter->heldModifierPollSeconds);
    EXPECT_EQ(run.notices, std::vector<std::string>(2, notice));
    h.desktop.time->advance(30);
    EXPECT_EQ(run.notices.size(), 2u) << "told once more, not on and on";
    EXPECT_EQ(h.desktop.pasteboard->string(), "ls") << "the dictation stays on the clipboard";
  }
}

// A later dictation begins (its capture) before the key goes up: the notice
// concerns the earlier one, and is not told again after the later one, where
// it would read as that one's.
TEST(TextInserterHeldModifierTest, TheNoticeIsNotToldAgainOnceALaterDictationHasBegun) {
  HeldKeyRun run(Operation::paste);
  InserterHarness& h = run.h;
  h.desktop.time->advance(h.inserter->heldModifierWaitSeconds + 1);
  ASSERT_EQ(run.notices, std::vector<std::string>{TextInserter::notPastedOverCopiedNotice});
  h.inserter->captureTarget();
  h.desktop.time->advance(1);
  h.desktop.keyboard->modifierHeldElsewhere = false;
  h.desktop.time->advance(30);
  EXPECT_EQ(run.notices.size(), 1u);
}

// The wait ends with the session: a new dictation's capture or a cancel stops
// the paste, and the user's clipboard comes back at once.
TEST(TextInserterHeldModifierTest, AWaitingPasteStopsWithItsSession) {
  for (const bool recapture : {false, true}) {
    SCOPED_TRACE(recapture ? "a new capture" : "cancelled");
    HeldKeyRun run(Operation::paste);
    InserterHarness& h = run.h;
    h.desktop.time->advance(1);
    if (recapture) {
      h.otherAppInFront();
      h.inserter->captureTarget();
    } else {
      h.inserter->cancelPending();
    }
    h.desktop.time->advance(h.inserter->heldModifierPollSeconds);
    EXPECT_TRUE(run.done);
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(h.inserter->heldModifierWaitSeconds);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty());
    EXPECT_EQ(run.app->focusedField->text(), "");
    EXPECT_TRUE(run.notices.empty());
    EXPECT_TRUE(h.inserter->lastInsertStopped());
    EXPECT_TRUE(h.logged(recapture ? "TextInserter: insert stopped (target changed)"
                                   : "TextInserter: insert stopped (session cancelled)"));
  }
}

// The key held is the trigger of the next dictation, pressed again on a
// physical keyboard: that dictation begins in the same window while the
// first text's keys wait. They go on waiting, however long it is held, and
// the first text goes in as soon as the key is let go.
TEST(TextInserterHeldModifierTest, TheNextDictationsTriggerHoldsTheKeysBackWithoutStoppingThem) {
  for (const Operation operation : {Operation::paste, Operation::typing}) {
    SCOPED_TRACE(operation == Operation::paste ? "a paste" : "typing into a terminal");
    HeldKeyRun run(operation);
    InserterHarness& h = run.h;
    bool dictating = false;
    h.inserter->setDictationUnderWay([&dictating] { return dictating; });
    h.desktop.time->advance(0.3);
    h.inserter->captureTarget();
    dictating = true;
    const double held = 3 * h.inserter->heldModifierWaitSeconds;
    h.desktop.time->advance(held);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "a key went out under the held trigger";
    EXPECT_FALSE(run.done);
    h.desktop.keyboard->modifierHeldElsewhere = false;
    dictating = false;
    h.desktop.time->advance(1);
    EXPECT_TRUE(run.done);
    EXPECT_FALSE(h.inserter->lastInsertStopped());
    EXPECT_EQ(run.app->focusedField->text(), "ls");
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    EXPECT_TRUE(run.notices.empty());
    EXPECT_EQ(h.count("TextInserter: insert of the previous dictation waits for the held key, ahead of the next one"),
              1u);
  }
}

// The user may go to another window while the keys wait: the target comes
// back before they go.
TEST(TextInserterHeldModifierTest, TheTargetIsBroughtBackAfterTheWait) {
  HeldKeyRun run(Operation::paste);
  InserterHarness& h = run.h;
  h.desktop.time->advance(1);
  h.otherAppInFront();
  h.desktop.keyboard->modifierHeldElsewhere = false;
  h.desktop.time->advance(1);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.app->focusedField->text(), "ls");
  ASSERT_FALSE(h.desktop.keyboard->presses.empty());
  EXPECT_EQ(h.desktop.keyboard->presses.front().pid, InserterHarness::editorPID);
}

// Where the target does not come back (a window manager that keeps another
// window in front), the keys go nowhere: not into the window the user went
// to. The user's clipboard comes back and they are told.
TEST(TextInserterHeldModifierTest, NoKeysGoToAnotherWindowAfterTheWait) {
  for (const Operation operation : {Operation::paste, Operation::typing, Operation::pressReturn}) {
    SCOPED_TRACE(static_cast<int>(operation));
    HeldKeyRun run(operation);
    InserterHarness& h = run.h;
    h.desktop.time->advance(1);
    h.otherAppInFront();
    run.app->activates = false;
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(1);
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(h.desktop.keyboard->presses.empty()) << "a key went to the window in front";
    EXPECT_EQ(h.desktop.pasteboard->string(), "user");
    EXPECT_EQ(run.notices, operation == Operation::pressReturn
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{TextInserter::notInsertedNotice});
  }
}

// With Live Output the first dictation's typed draft is taken out before its
// final text goes in; the next dictation's trigger, held on a physical
// keyboard, refuses those keys as well. The final text, waiting for that key,
// takes the draft out first: no fragment of it is left beside the text.
TEST(TextInserterHeldModifierTest, ADraftTheHeldKeyKeptInIsTakenOutBeforeTheFinalText) {
  for (const Operation operation : {Operation::paste, Operation::typing}) {
    SCOPED_TRACE(operation == Operation::paste ? "a paste" : "typing into a terminal");
    InserterHarness h;
    auto app = h.front(InserterHarness::editorPID,
                       operation == Operation::typing ? "org.gnome.Terminal" : "com.example.editor");
    h.inserter->captureTarget();
    ASSERT_EQ(h.inserter->replaceTypedDraft("", "the meeting starts at", false).swap, TypedDraftSwap::swapped);
    h.desktop.keyboard->modifierHeldElsewhere = true;
    EXPECT_EQ(h.inserter->replaceTypedDraft("the meeting starts at", "", true).swap, TypedDraftSwap::previousKept);
    bool done = false;
    h.inserter->insert("the meeting starts at nine", false, [&done] { done = true; });
    h.desktop.time->advance(0.3);
    h.inserter->captureTarget();
    h.desktop.time->advance(2);
    EXPECT_EQ(app->focusedField->text(), "the meeting starts at");
    h.desktop.keyboard->modifierHeldElsewhere = false;
    h.desktop.time->advance(1);
    EXPECT_TRUE(done);
    EXPECT_EQ(app->focusedField->text(), "the meeting starts at nine");
  }
}

// The next dictation's typed drafts wait while the older text is still on its
// way in (its keys held back by the trigger): typed first, a draft would stand
// before the place the older text lands, and be deleted back through it.
TEST(TextInserterHeldModifierTest, ANewerDraftWaitsForAnOlderTextOnItsWayIn) {
  HeldKeyRun run(Operation::paste);
  InserterHarness& h = run.h;
  h.desktop.time->advance(0.3);
  h.inserter->captureTarget();
  h.desktop.time->advance(0.5);
  EXPECT_EQ(h.inserter->replaceTypedDraft("", "we can", false).swap, TypedDraftSwap::busy);
  h.desktop.keyboard->modifierHeldElsewhere = false;
  h.desktop.time->advance(1);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(h.inserter->replaceTypedDraft("", "we can", false).swap, TypedDraftSwap::swapped);
  EXPECT_EQ(run.app->focusedField->text(), "lswe can");
}

}  // namespace
}  // namespace vk
