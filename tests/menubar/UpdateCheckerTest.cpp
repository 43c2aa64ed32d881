/*
 * Covers version comparison, then the update checker as seen through the menu row, the badge,
 * alerts and opened pages. A scripted feed counts reads and holds each check until the test
 * answers it, so a test can look at the state before and after an answer. Checks start from the
 * simulated clock, a click on the row or a direct call. Background results change only the row and
 * the badge, while interactive ones also raise an alert.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"
#include "menubar/UpdateChecker.h"

namespace vk::testsupport {
namespace {

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.2 equals
// 1.2.0. A letter suffix sorts below the plain number: 2b1 comes before 2b2, and both before 2.
TEST(AppVersion, ComparesDottedNumbers) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2", "1.2", 0},  {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"2", "10", -1},  {"1.2.1", "1.2", 1},
      {"2b1", "2", -1},   {"2b1", "2b2", -1},  {"0", "0.0.1", -1}, {"", "0", 0},     {"1.2-rc1", "1.2", -1},
  };
  for (const auto& c : cases) {
    const int order = app_version::compare(c.a, c.b);
    // Only the sign of the result matters, so compare may return any positive or negative number.
    // The swapped call must give the opposite sign.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    const int reverse = app_version::compare(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
  }
}

// The menu over a scripted feed.
struct MenuWithFeed {
  // The feed has to be in place before build(), since a menu built without one has no update row
  // and no checker.
  MenuWithFeed() { h.feed = std::make_shared<ScriptedFeed>(); }
  // Builds the menu and answers its first check (five minutes in) with `answer`.
  void startAndCheck(const std::function<bool(ScriptedFeed&)>& answer) {
    // A failed ASSERT in here leaves only this helper; the calling test carries on with its next
    // line.
    h.build();
    h.advance(FeedUpdateChecker::startupCheckDelay);
    ASSERT_EQ(h.feed->reads, 1);
    ASSERT_TRUE(answer(*h.feed));
  }
  MenuHarness h;
};

// Gives single-scenario tests a harness with a feed as h; the table tests make their own
// MenuWithFeed for each row instead.
class UpdateChecks : public ::testing::Test, protected MenuWithFeed {};

TEST_F(UpdateChecks, ChecksFiveMinutesAfterStartThenEveryFourHours) {
  h.build();
  EXPECT_EQ(h.row("update").title, "Check for Updates…");
  EXPECT_EQ(h.row("update").detail, "v1.2");
  // One second short of the delay nothing has been read, which pins the first check to the exact
  // moment.
  h.advance(FeedUpdateChecker::startupCheckDelay - 1);
  EXPECT_EQ(h.feed->reads, 0);
  h.advance(1);
  EXPECT_EQ(h.feed->reads, 1);
  // The first check gets its answer before the clock moves on to the next one.
  h.feed->release("1.2");
  h.advance(FeedUpdateChecker::checkInterval);
  EXPECT_EQ(h.feed->reads, 2);
}

TEST_F(UpdateChecks, FeedResultsShowInTheRowAndTheBadge) {
  const struct {
    const char* name;
    std::function<bool(ScriptedFeed&)> answer;
    std::string title;
    std::string detail;
    bool badge;
  } cases[] = {
      {"newer", [](ScriptedFeed& f) { return f.release("1.3"); }, "Update Available: v1.3…", "v1.2", true},
      {"same", [](ScriptedFeed& f) { return f.release("1.2.0"); }, "Check for Updates…", "v1.2", false},
      {"older", [](ScriptedFeed& f) { return f.release("1.1"); }, "Check for Updates…", "v1.2", false},
      {"newest of several",
       [](ScriptedFeed& f) {
         // 1.3 stands between two lower versions, so picking the first or the last entry would
         // fail here.
         return f.answer({{{"1.1", ""}, {"1.3", "https://updates.test/1.3"}, {"1.2.9", ""}}, ""});
       },
       "Update Available: v1.3…", "v1.2", true},
      {"no release listed", [](ScriptedFeed& f) { return f.answer({}); }, "Update Check Failed — Try Again…", "v1.2",
       false},
      {"unreachable", [](ScriptedFeed& f) { return f.fail("could not connect"); }, "Update Check Failed — Try Again…",
       "v1.2", false},
      {"malformed", [](ScriptedFeed& f) { return f.fail("the feed is not an appcast"); },
       "Update Check Failed — Try Again…", "v1.2", false},
  };
  for (const auto& c : cases) {
    MenuWithFeed t;
    t.startAndCheck(c.answer);
    EXPECT_EQ(t.h.row("update").title, c.title) << c.name;
    EXPECT_EQ(t.h.row("update").detail, c.detail) << c.name;
    EXPECT_EQ(t.h.statusItem->hasBadge(), c.badge) << c.name;
    EXPECT_EQ(!t.h.linesStartingWith("Update available: v1.3").empty(), c.badge) << c.name;
  }
}

TEST_F(UpdateChecks, AFailedCheckKeepsWhatWasKnown) {
  startAndCheck([](ScriptedFeed& f) { return f.release("1.3"); });
  // This starts the second, periodic check, which the next line makes fail. The update found by
  // the first check must outlive it.
  h.advance(FeedUpdateChecker::checkInterval);
  ASSERT_TRUE(h.feed->fail());
  EXPECT_TRUE(h.statusItem->hasBadge());
  EXPECT_EQ(h.row("update").title, "Update Available: v1.3…");
  ASSERT_TRUE(h.controller->updateChecker()->availableUpdate());
  EXPECT_FALSE(h.linesStartingWith("Update check failed: could not connect").empty());
}

TEST_F(UpdateChecks, NoUpdateAfterAnUpdateClearsTheBadgeAndShowsTheRunningVersion) {
  startAndCheck([](ScriptedFeed& f) { return f.release("1.3"); });
  ASSERT_TRUE(h.statusItem->choose("update"));  // available: the interactive check
  // Choosing the row starts a new read of the feed, which needs its own answer. This time the feed
  // offers only the running version.
  ASSERT_TRUE(h.feed->release("1.2"));
  EXPECT_FALSE(h.statusItem->hasBadge());
  EXPECT_EQ(h.row("update").title, "Check for Updates…");
  EXPECT_EQ(h.row("update").detail, "v1.2");
  ASSERT_FALSE(h.alerts->shown.empty());
  EXPECT_EQ(h.alerts->shown.back().message, "You're up to date!");
}

TEST_F(UpdateChecks, AResultWhileTheMenuIsOpenWaitsForItToClose) {
  h.build();
  h.statusItem->open();
  ASSERT_TRUE(h.statusItem->choose("update"));
  EXPECT_EQ(h.row("update").title, "Checking for Updates…");
  EXPECT_FALSE(h.row("update").enabled);
  // The answer arrives while the menu is open, so the row and badge keep their old state until
  // close() applies it.
  ASSERT_TRUE(h.feed->release("2.0"));
  EXPECT_FALSE(h.statusItem->hasBadge());
  EXPECT_EQ(h.row("update").title, "Checking for Updates…");
  h.statusItem->close();
  EXPECT_TRUE(h.statusItem->hasBadge());
  EXPECT_EQ(h.row("update").title, "Update Available: v2.0…");
  EXPECT_TRUE(h.alerts->shown.empty()) << "a background check asks nothing";
}

TEST_F(UpdateChecks, ChoosingAnAvailableUpdateOffersItsReleasePage) {
  startAndCheck([](ScriptedFeed& f) { return f.release("1.3", "https://updates.test/1.3"); });
  ASSERT_TRUE(h.statusItem->choose("update"));
  // The choice doesn't reuse the first result: the feed is read again, and the alert follows this
  // second answer.
  ASSERT_TRUE(h.feed->release("1.3", "https://updates.test/1.3"));
  ASSERT_EQ(h.alerts->shown.size(), 1u);
  EXPECT_EQ(h.alerts->shown[0].buttons, (std::vector<std::string>{"Open Release Page", "Later"}));
  ASSERT_TRUE(h.alerts->answer(0));
  EXPECT_EQ(h.desktop.workspace->openedURLs, std::vector<std::string>{"https://updates.test/1.3"});
}

// The page goes to the desktop's URL handler: a feed that lists a script or a
// local file gets no button that would open it.
TEST_F(UpdateChecks, OnlyAWebReleasePageIsOpened) {
  const struct {
    const char* page;
    bool opened;
  } cases[] = {
      {"https://updates.test/1.3", true},
      {"HTTP://updates.test/1.3", true},
      {"javascript:alert(1)", false},
      {"JavaScript://updates.test/%0Aalert(1)", false},
      {"file:///etc/passwd", false},
      {"file://localhost/home/user/.bashrc", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"https:///etc/passwd", false},
      {"//updates.test/1.3", false},
      {"updates.test/1.3", false},
  };
  for (const auto& c : cases) {
    MenuWithFeed t;
    t.startAndCheck([&](ScriptedFeed& f) { return f.release("1.3", c.page); });
    t.h.controller->updateChecker()->checkInteractively();
    ASSERT_TRUE(t.h.feed->release("1.3", c.page)) << c.page;
    ASSERT_EQ(t.h.alerts->shown.size(), 1u) << c.page;
    // A refused page doesn't hide the update: the row still names the new version, and only the
    // button to open the page is missing.
    EXPECT_EQ(t.h.row("update").title, "Update Available: v1.3…") << c.page;
    if (c.opened) {
      EXPECT_EQ(t.h.alerts->shown[0].buttons, (std::vector<std::string>{"Open Release Page", "Later"})) << c.page;
      ASSERT_TRUE(t.h.alerts->answer(0));
      EXPECT_EQ(t.h.desktop.workspace->openedURLs, std::vector<std::string>{c.page});
    } else {
      EXPECT_EQ(t.h.alerts->shown[0].buttons, std::vector<std::string>{"OK"}) << c.page;
      ASSERT_TRUE(t.h.alerts->answer(0));
      EXPECT_TRUE(t.h.desktop.workspace->openedURLs.empty()) << c.page;
      EXPECT_FALSE(t.h.linesStartingWith("Update check: refused the release page of v1.3, not a web address: " +
                                         std::string(c.page))
                       .empty())
          << c.page;
    }
  }
}

TEST_F(UpdateChecks, InteractiveFailureSaysSo) {
  startAndCheck([](ScriptedFeed& f) { return f.fail(); });
  // Opening the menu clears the failure text, so the next click starts from the idle row.
  h.statusItem->open();
  h.statusItem->close();
  EXPECT_EQ(h.row("update").title, "Check for Updates…") << "an opened menu shows the idle row again";
  ASSERT_TRUE(h.statusItem->choose("update"));
  ASSERT_TRUE(h.feed->fail("timed out"));
  EXPECT_EQ(h.row("update").title, "Update Check Failed — Try Again…");
  EXPECT_TRUE(h.alerts->shown.empty()) << "a row click is a background check";
  // The same failure raises an alert when the check is interactive, unlike the row click just
  // before.
  h.controller->updateChecker()->checkInteractively();
  ASSERT_TRUE(h.feed->fail("timed out"));
  ASSERT_EQ(h.alerts->shown.size(), 1u);
  EXPECT_EQ(h.alerts->shown[0].message, "Update check failed");
}

TEST_F(UpdateChecks, WithoutAFeedThereIsNoUpdateRow) {
  // A harness of its own, because the fixture's h already carries a feed.
  MenuHarness m;
  m.build();
  EXPECT_TRUE(m.row("update").hidden);
  EXPECT_FALSE(m.controller->updateChecker());
}

}  // namespace
}  // namespace vk::testsupport
