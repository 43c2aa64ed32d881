/*
 * Drives the recent dictations panel through the menu harness: sessions go into the history, the
 * menu is built and opened, and the rows, the pasteboard or the focused field of a front
 * application are read back. Rows are numbered from the newest, so "recent.0" is the latest
 * dictation. Time moves only when a test advances it, which lets the badge and the insertion be
 * checked at chosen moments.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"

namespace vk::testsupport {
namespace {

class RecentDictations : public ::testing::Test {
 protected:
  // Gives the visible rows in menu order as "title | detail", the detail being the age. Hidden
  // rows are skipped, so an empty result means that the list shows nothing.
  std::vector<std::string> shownRows() const {
    std::vector<std::string> shown;
    for (int i = 0; i < 5; ++i) {
      const MenuRow& row = h.row("recent." + std::to_string(i));
      if (!row.hidden) shown.push_back(row.title + " | " + row.detail);
    }
    return shown;
  }
  MenuHarness h;
};

TEST_F(RecentDictations, EmptyHistorySaysSo) {
  h.build();
  EXPECT_TRUE(shownRows().empty());
  EXPECT_FALSE(h.row("recent.empty").hidden);
  EXPECT_FALSE(h.row("recent.reinsert").enabled);
}

TEST_F(RecentDictations, NewestFiveFromTheHistoryStoreWhenTheMenuOpens) {
  h.build();
  // Seconds before now, oldest first. The two oldest fall outside the five rows; 4000 and 3600
  // both round down to "1h ago", so the dictation number is what shows their order.
  const double ages[] = {8000, 7000, 4000, 3600, 600, 120, 30};
  for (size_t i = 0; i < std::size(ages); ++i) h.addSession("dictation " + std::to_string(i), ages[i]);
  // The sessions were added after build, so rows appearing here would mean that the list had
  // changed without the menu being opened.
  EXPECT_TRUE(shownRows().empty()) << "the panel is filled when the menu opens";
  h.statusItem->open();
  EXPECT_EQ(shownRows(), (std::vector<std::string>{"dictation 6 | Just now", "dictation 5 | 2m ago",
                                                   "dictation 4 | 10m ago", "dictation 3 | 1h ago",
                                                   "dictation 2 | 1h ago"}));
  EXPECT_TRUE(h.row("recent.empty").hidden);
}

// A dictation's text may be a minute long: only its rows may be cut short to
// the menu's width, never a note, the header or a setting.
TEST_F(RecentDictations, OnlyTheDictationRowsMayBeCutShort) {
  h.build();
  std::vector<std::string> cut;
  // A std::function rather than auto, because the lambda calls itself by name. It visits a row
  // before its children, so the ids come out in menu order.
  std::function<void(const MenuRow&)> walk = [&](const MenuRow& row) {
    if (row.cutShort) cut.push_back(row.id);
    for (const auto& child : row.children) walk(child);
  };
  walk(h.statusItem->menu());
  EXPECT_EQ(cut, (std::vector<std::string>{"recent.0", "recent.1", "recent.2", "recent.3", "recent.4"}));
}

TEST_F(RecentDictations, ClickCopiesTheStoredTextAndShowsTheBadgeForAWhile) {
  h.addSession("\n\n", 10);
  h.addSession("first line\nsecond line", 5);
  h.build();
  h.statusItem->open();
  EXPECT_EQ(h.row("recent.1").title, "(Empty dictation)");

  ASSERT_TRUE(h.statusItem->choose("recent.0"));
  EXPECT_EQ(h.desktop.pasteboard->string(), "first line\nsecond line");
  EXPECT_EQ(h.row("recent.section").title, "RECENT DICTATIONS — Copied!");
  h.advance(0.5);
  ASSERT_TRUE(h.statusItem->choose("recent.1"));
  EXPECT_EQ(h.desktop.pasteboard->string(), "\n\n") << "copied unchanged";
  // Now 1.4 s after the first copy but 0.9 s after the second. Had the first copy's time kept
  // running, the badge would be gone already, as 0.95 s is enough to end it.
  h.advance(0.9);
  EXPECT_TRUE(h.controller->isCopiedBadgeShown()) << "the second copy restarted the badge's time";
  h.advance(0.05);
  EXPECT_FALSE(h.controller->isCopiedBadgeShown());
  EXPECT_EQ(h.row("recent.section").title, "RECENT DICTATIONS — click to copy");
}

TEST_F(RecentDictations, CopyOfARowThatIsNotThereDoesNothing) {
  h.addSession("only one", 5);
  h.build();
  // Filled beforehand, so that a copy of an empty text would show up as well as a copy of the
  // wrong row.
  h.desktop.pasteboard->setString("kept");
  h.controller->copyRecentDictation(3);
  EXPECT_EQ(h.desktop.pasteboard->string(), "kept");
  EXPECT_FALSE(h.controller->isCopiedBadgeShown());
}

TEST_F(RecentDictations, InsertsTheNewestAgainIntoTheFocusedApplication) {
  h.addSession("older", 50);
  h.addSession("say it again", 5);
  auto app = h.frontApplication(42, "org.example.editor");
  h.build();
  h.statusItem->open();
  ASSERT_TRUE(h.row("recent.reinsert").enabled);
  ASSERT_TRUE(h.statusItem->choose("recent.reinsert"));
  // The menu is closed before time moves on, and the field is read only after the advance. The
  // older session is there to show that the newest one is picked.
  h.statusItem->close();
  h.advance(2);
  EXPECT_EQ(app->focusedField->text(), "say it again");
}

TEST_F(RecentDictations, NothingIsInsertedAgainWhileListening) {
  h.addSession("say it again", 5);
  auto app = h.frontApplication(42, "org.example.editor");
  h.build();
  h.setListening(true);
  // Called on the controller directly, so the refusal is tested without relying on the menu row
  // being disabled.
  h.controller->reinsertLatestDictation();
  h.advance(2);
  EXPECT_EQ(app->focusedField->text(), "");
}

TEST_F(RecentDictations, SubmenuDescriptionsReplaceTheList) {
  h.addSession("a dictation", 5);
  h.build();
  h.statusItem->open();
  h.statusItem->open("writingMode");
  h.statusItem->highlight("writingMode", "mode.code");
  EXPECT_EQ(h.controller->recentHoverText(),
            "Protects technical text. Removes fillers, turns off auto-correction and list formatting, and skips the AI "
            "final-output pass.");
  EXPECT_FALSE(h.row("recent.hover").hidden);
  EXPECT_TRUE(shownRows().empty());

  // Top-level rows, rows without a description and blank ones show the list.
  const struct {
    std::string menu, row;
  } listing[] = {{"", "writingMode"}, {"engine", "engine.separator"}, {"writingMode", ""}};
  for (const auto& c : listing) {
    // Brings a description up again before each case; otherwise the later cases would start from a
    // list already showing and prove nothing.
    h.statusItem->highlight("writingMode", "mode.code");
    h.statusItem->highlight(c.menu, c.row);
    EXPECT_FALSE(h.controller->recentHoverText()) << c.menu << "/" << c.row;
    EXPECT_TRUE(h.row("recent.hover").hidden);
    // The single stored session is back in the list, not just the description gone.
    EXPECT_EQ(shownRows().size(), 1u);
  }
}

}  // namespace
}  // namespace vk::testsupport
