/*
 * Checks the rows that act outside the settings, such as help, about and quit, and then the
 * controller's own life. Each test builds the controller over the simulated desktop, chooses a row
 * by its id and reads what the simulated workspace, dialogs or quit counter recorded. The last two
 * tests follow the opening count that decides when rows are refreshed, and the end of the
 * controller while its status item lives on.
 */
#include <gtest/gtest.h>

#include "menubar/MenuHarness.h"

namespace vk::testsupport {
namespace {

class MenuActions : public ::testing::Test {
 protected:
  MenuHarness h;
};

TEST_F(MenuActions, PrivacyDocumentFromTheResourcesElseTheMakersPage) {
  const struct {
    bool bundled;
    std::string opened;
  } cases[] = {{false, "https://vantrelkesto.com/privacy"}, {true, "file://"}};
  for (const auto& c : cases) {
    // A harness for each case, so openedURLs starts empty and its size of 1 counts this case's
    // page alone.
    MenuHarness m;
    if (c.bundled) {
      std::filesystem::create_directories(m.desktop.folders->resources());
      std::ofstream(m.desktop.folders->resources() / "privacy-policy.html") << "<html></html>";
    }
    m.build();
    ASSERT_TRUE(m.statusItem->choose("privacy.full"));
    ASSERT_EQ(m.desktop.workspace->openedURLs.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the folder part
    // of a file URL depends on the harness.
    EXPECT_EQ(m.desktop.workspace->openedURLs[0].rfind(c.opened, 0), 0u) << m.desktop.workspace->openedURLs[0];
    if (c.bundled) {
      EXPECT_NE(m.desktop.workspace->openedURLs[0].find("privacy-policy.html"), std::string::npos);
    }
  }
}

TEST_F(MenuActions, HelpOpensTheGuide) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("help"));
  EXPECT_EQ(h.desktop.workspace->openedURLs, (std::vector<std::string>{"https://vantrelkesto.com/guide/"}));
}

TEST_F(MenuActions, ShortcutPhrasesShowHowToBindTheSessionBusMethod) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("siriPhrases"));
  ASSERT_EQ(h.alerts->shown.size(), 1u);
  const std::string& text = h.alerts->shown[0].informativeText;
  EXPECT_NE(text.find("--method com.vantrelkesto.VantrelKesto.StartDictation"), std::string::npos) << text;
  EXPECT_NE(text.find("--object-path /com/vantrelkesto/VantrelKesto"), std::string::npos) << text;
}

TEST_F(MenuActions, AboutShowsADialogInFront) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("about"));
  EXPECT_EQ(h.desktop.workspace->activationCount, 1);
  ASSERT_EQ(h.alerts->shown.size(), 1u);
  EXPECT_EQ(h.alerts->shown[0].message, "Vantrel Kesto");
}

TEST_F(MenuActions, QuitAsksTheProgramToEnd) {
  h.build();
  ASSERT_TRUE(h.statusItem->choose("quit"));
  EXPECT_EQ(h.quitRequests, 1);
}

TEST_F(MenuActions, RowsRefreshOncePerOpeningOfTheTopMenu) {
  h.build();
  h.statusItem->open();
  // Stored after the top menu opened, so a row that is still unmarked proves that opening the
  // submenu did not read the store again.
  h.desktop.defaults->set("speechRecognizer.accuracyOverSpeed", true);
  h.statusItem->open("engine");
  EXPECT_FALSE(h.row("accuracyOverSpeed").checked) << "a submenu opening refreshes nothing";
  h.statusItem->close("engine");
  h.statusItem->close();
  // This close has no opening to match. A count that fell to -1 would be back at 0 after the next
  // opening, which would then not pass for a first one.
  h.statusItem->close();
  EXPECT_FALSE(h.controller->menuIsOpen()) << "an extra close never counts below zero";
  h.statusItem->open();
  EXPECT_TRUE(h.row("accuracyOverSpeed").checked);
}

TEST_F(MenuActions, TheMenuIsInstalledOnceAndGoesAwayWithTheController) {
  h.build();
  EXPECT_EQ(h.statusItem->setMenuCount(), 1u);
  h.controller.reset();
  h.desktop.time->runUntilIdle();
  // The harness still owns the status item, so it can send events after the controller is gone.
  // The result of choose() is left unread because only the quit count matters here.
  h.statusItem->open();
  h.statusItem->choose("quit");
  EXPECT_EQ(h.quitRequests, 0) << "no events reach a controller that is gone";
}

}  // namespace
}  // namespace vk::testsupport
