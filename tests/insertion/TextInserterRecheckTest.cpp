#include <gtest/gtest.h>

#include "InserterHarness.h"

namespace vk {
namespace {

using sim::SimPasteboard;
using testsupport::InserterHarness;

// What ends the session while the inserter waits.
enum class Ending { cancelled, replaced };

const char* endingName(Ending ending) { return ending == Ending::cancelled ? "cancelled" : "replaced"; }

// Ends the session `after` seconds from now: cancelled, or replaced by a new
// session whose target is another application.
void endSessionAfter(InserterHarness& h, double after, Ending ending) {
  h.desktop.time->postAfter(after, [&h, ending] {
    if (ending == Ending::cancelled) {
      h.inserter->cancelPending();
    } else {
      h.otherAppInFront();
      h.inserter->captureTarget();
    }
  });
}

std::string stoppedLine(const std::string& operation, Ending ending) {
  return "TextInserter: " + operation + " stopped (" +
         (ending == Ending::cancelled ? "session cancelled" : "target changed") + ")";
}

// The insertion waits for Accessibility and then for the target to come
// forward; a session that ends during either wait puts nothing anywhere, gives
// the clipboard back untouched, and still completes.
TEST(TextInserterRecheckTest, AnInsertionWhoseSessionEndsDuringAWaitPutsNothingAnywhere) {
  struct Wait {
    const char* name;
    double answerDelay;  // of Accessibility
    double endsAfter;
  };
  const Wait waits[] = {
      {"waiting for Accessibility", 0.1, 0.05},
      {"waiting for the target to come forward", 0, 0.01},
  };
  const std::vector<PasteboardItem> users = {{{SimPasteboard::plainTextType, "the user's"}}};
  for (const bool typed : {false, true}) {
    for (const auto& w : waits) {
      for (const Ending ending : {Ending::cancelled, Ending::replaced}) {
        SCOPED_TRACE(std::string(w.name) + ", " + endingName(ending) + (typed ? ", typed" : ", pasted"));
        InserterHarness h;
        auto target = h.front(InserterHarness::editorPID, typed ? "kitty" : "com.example.editor");
        h.inserter->captureTarget();
        auto other = h.desktop.workspace->launch(99, "com.example.other");
        h.desktop.workspace->bringToFront(99);
        h.desktop.accessibility->answerDelay = w.answerDelay;
        h.desktop.pasteboard->setItems(users);
        endSessionAfter(h, w.endsAfter, ending);

        h.insert("Hello");
        h.desktop.time->advance(6);
        EXPECT_TRUE(h.desktop.keyboard->presses.empty());
        EXPECT_EQ(target->focusedField->text(), "");
        EXPECT_EQ(other->focusedField->text(), "");
        EXPECT_EQ(h.desktop.pasteboard->items(), users);
        EXPECT_EQ(h.count(stoppedLine("insert", ending)), 1u);
      }
    }
  }
}

// Return and clearing the field press keys only into the session's own target.
TEST(TextInserterRecheckTest, KeysOfASessionThatEndedWhileTheTargetCameForwardAreNotPressed) {
  struct Operation {
    const char* name;
    void (TextInserter::*run)(TextInsertion::Completion);
  };
  const Operation operations[] = {
      {"pressReturn", &TextInserter::pressReturn},
      {"clearTarget", &TextInserter::clearTarget},
  };
  for (const auto& o : operations) {
    for (const Ending ending : {Ending::cancelled, Ending::replaced}) {
      SCOPED_TRACE(std::string(o.name) + ", " + endingName(ending));
      InserterHarness h;
      auto editor = h.targetEditor();
      editor->focusedField->setText("kept");
      h.otherAppInFront();
      endSessionAfter(h, 0.01, ending);

      h.await([&](TextInsertion::Completion c) { ((*h.inserter).*o.run)(std::move(c)); });
      EXPECT_TRUE(h.desktop.keyboard->presses.empty());
      EXPECT_EQ(editor->focusedField->text(), "kept");
      EXPECT_EQ(h.count(stoppedLine(o.name, ending)), 1u);
    }
  }
}

// A live draft is swapped in steps with a short pause between them: a
// session that ends in the pause gets no further keys, and the answer says
// what is left.
TEST(TextInserterRecheckTest, ADraftSwapStopsAtThePauseWhereItsSessionEnded) {
  for (const Ending ending : {Ending::cancelled, Ending::replaced}) {
    SCOPED_TRACE(endingName(ending));
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->focusedField->setText("Dear Bob, hello");
    // The deletes go at 0, the new draft would follow at 12 ms.
    endSessionAfter(h, 0.005, ending);

    EXPECT_EQ(h.inserter->replaceTypedDraft("hello", "hello world", false).swap, TypedDraftSwap::previousRemoved);
    const auto& presses = h.desktop.keyboard->presses;
    EXPECT_EQ(presses.size(), 5u) << "five deletes and no typing";
    for (const auto& press : presses) EXPECT_EQ(press.keyCode, keyCode::deleteKey);
    EXPECT_EQ(editor->focusedField->text(), "Dear Bob, ");
    EXPECT_EQ(h.count(stoppedLine("replaceTypedDraft", ending)), 1u);
  }
}

// Bringing the target forward for a live session stops waiting as soon as the
// session ends, and does not report the target as in front.
TEST(TextInserterRecheckTest, WaitingForTheTargetEndsWithItsSession) {
  for (const Ending ending : {Ending::cancelled, Ending::replaced}) {
    SCOPED_TRACE(endingName(ending));
    InserterHarness h;
    auto editor = h.targetEditor();
    editor->activates = false;
    h.otherAppInFront();
    endSessionAfter(h, 0.05, ending);
    const double start = h.desktop.time->seconds();

    EXPECT_FALSE(h.inserter->activateCapturedTarget(0.25));
    EXPECT_NEAR(h.desktop.time->seconds() - start, 0.05, 1e-9);
    EXPECT_EQ(h.count(stoppedLine("activateCapturedTarget", ending)), 1u);
    EXPECT_FALSE(h.logged("TextInserter: live-text target activation timed out pid=10 frontmostBundleID=com.example.other"));
  }
}

}  // namespace
}  // namespace vk
