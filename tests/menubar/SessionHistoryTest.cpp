/*
 * Drives the session history window through the menu harness: tests put records in the session
 * store, build the menu, open the window from its menu item, then read the form or press its
 * buttons. Labels, counts and buttons are checked against the store's contents, and the pasteboard
 * shows what Copy took. The fixture's simulated clock stamps the records and runs the Copy
 * button's timer, so no test waits in real time.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"
#include "menubar/SessionHistory.h"

namespace vk::testsupport {
namespace {

class SessionHistoryWindow : public ::testing::Test {
 protected:
  // The counter is raised before it is printed, so the first id ends in 000000000001 and no two
  // records of one test share an id.
  SessionRecord record(const std::string& text, std::optional<std::string> app = std::nullopt) {
    SessionRecord r;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++count);
    r.id = id;
    r.timestamp = h.desktop.time->now();
    r.pastedText = text;
    r.engine = "dual";
    r.targetBundleID = std::move(app);
    return r;
  }
  void openHistory() {
    ASSERT_TRUE(h.statusItem->choose("recent.viewAll"));
    ASSERT_TRUE(h.forms->hasOpen());
  }

  MenuHarness h;
  int count = 0;
};

TEST_F(SessionHistoryWindow, EntriesNewestFirstWithTheirDetails) {
  auto first = record("first text", "org.gnome.TextEditor");
  first.corrections = {{"kesto", "Kesto", true}, {"teh", "the", false}};
  first.mergeSubstitutions = {"vantrel → Vantrel", "x → y"};
  h.parts.sessionStore->add(first);
  h.parts.sessionStore->add(record("second text"));
  // The clock isn't advanced between these adds, so one stamp fits all three labels, and the
  // expected order can only be told from the order of adding.
  h.parts.sessionStore->add(record(std::string(150, 'a')));
  h.build();
  openHistory();

  const FormRequest& form = h.forms->current();
  EXPECT_EQ(form.message, "Session History");
  EXPECT_EQ(form.informativeText, "3 session(s)");
  EXPECT_EQ(form.buttons, (std::vector<std::string>{"Close", "Clear History"}));
  ASSERT_EQ(form.fields.size(), 3u);
  for (const auto& field : form.fields) {
    EXPECT_EQ(field.kind, FormField::Kind::entry);
    EXPECT_EQ(field.value, "Copy");
  }
  const std::string stamp = "[" + session_history::shortDateTime(h.desktop.time->now()) + "] via dual → ";
  // The 150 letters are cut to 100 plus three dots; the shorter texts appear whole.
  EXPECT_EQ(form.fields[0].label, stamp + "(unknown app)\n\"" + std::string(100, 'a') + "...\"");
  EXPECT_EQ(form.fields[1].label, stamp + "(unknown app)\n\"second text\"");
  EXPECT_EQ(form.fields[2].label, stamp +
                                      "org.gnome.TextEditor\n\"first text\"\n  Corrections:   kesto → Kesto "
                                      "(auto-added)\n    teh → the\n  Substitutions: vantrel → Vantrel, x → y");

  // Copy puts the whole text on the pasteboard, not the cut preview.
  h.forms->pressEntry(0);
  EXPECT_EQ(h.desktop.pasteboard->string(), std::string(150, 'a'));
  h.forms->pressEntry(2);
  EXPECT_EQ(h.desktop.pasteboard->string(), "first text");
}

TEST_F(SessionHistoryWindow, OneSessionAndNone) {
  h.build();
  openHistory();
  EXPECT_EQ(h.forms->current().informativeText, "No sessions recorded yet.");
  EXPECT_EQ(h.forms->current().buttons, std::vector<std::string>{"Close"});
  EXPECT_TRUE(h.forms->current().fields.empty());
  ASSERT_TRUE(h.forms->answer(0));

  h.parts.sessionStore->add(record("only"));
  // The form is filled when it opens, so the new record needs a second opening to be seen.
  openHistory();
  EXPECT_EQ(h.forms->current().informativeText, "1 session(s)");
}

TEST_F(SessionHistoryWindow, CopyTwiceWithinASecondStillEndsOnCopy) {
  h.parts.sessionStore->add(record("hello"));
  h.build();
  openHistory();
  h.forms->pressEntry(0);
  EXPECT_EQ(h.forms->entryButtonTitle(0), "Copied!");
  h.advance(0.5);
  h.forms->pressEntry(0);
  // The presses come at 0 and 0.5, and this reaches 1.1: a timer left from the first press would
  // have restored the title at 1.0. The second press's own timer ends at 1.5, before the last
  // check at 1.6.
  h.advance(0.6);
  EXPECT_EQ(h.forms->entryButtonTitle(0), "Copied!") << "the second press starts its own second";
  h.advance(0.5);
  EXPECT_EQ(h.forms->entryButtonTitle(0), "Copy");
}

TEST_F(SessionHistoryWindow, ClearHistoryEmptiesTheStoreAndTheRecentPanel) {
  h.addSession("one", 30);
  h.addSession("two", 10);
  h.build();
  ASSERT_EQ(h.controller->recentEntries().size(), 2u);
  openHistory();
  // Button 1 is Clear History; button 0 is Close.
  ASSERT_TRUE(h.forms->answer(1));
  EXPECT_TRUE(h.parts.sessionStore->sessions().empty());
  EXPECT_TRUE(h.controller->recentEntries().empty());
  EXPECT_TRUE(h.controller->sessionCopyTexts().empty());
  EXPECT_FALSE(h.row("recent.empty").hidden);
  EXPECT_FALSE(h.row("recent.reinsert").enabled);
}

TEST_F(SessionHistoryWindow, CloseKeepsEverythingAndTheWindowIsASnapshot) {
  h.addSession("one", 30);
  h.build();
  openHistory();
  h.addSession("later", 0);
  EXPECT_EQ(h.forms->current().fields.size(), 1u);
  ASSERT_TRUE(h.forms->answer(0));
  EXPECT_EQ(h.parts.sessionStore->sessions().size(), 2u);
}

}  // namespace
}  // namespace vk::testsupport
