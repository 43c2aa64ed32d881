#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <filesystem>
#include <string>

#include "DesktopTestSupport.h"
#include "platform/linux/QtStatusItem.h"

// The tray menu as Qt draws it, on the test's own X server: rows that come and
// go while the program runs, the way the recent dictations replace their
// placeholder after the first dictation.

namespace vk::linux_backend {
namespace {

namespace fs = std::filesystem;

MenuRow row(std::string id, MenuRowKind kind, std::string title, bool hidden = false) {
  MenuRow r;
  r.id = std::move(id);
  r.kind = kind;
  r.title = std::move(title);
  r.hidden = hidden;
  r.enabled = kind != MenuRowKind::note && kind != MenuRowKind::header;
  return r;
}

// The top of the program's menu with no dictation yet.
MenuRow recentPanel() {
  MenuRow root = row("", MenuRowKind::submenu, "");
  root.children = {
      row("header", MenuRowKind::header, "Ready — Press Right Alt to dictate"),
      row("recent.section", MenuRowKind::note, "RECENT DICTATIONS — click to copy"),
      row("recent.0", MenuRowKind::action, "", true),
      row("recent.1", MenuRowKind::action, "", true),
      row("recent.empty", MenuRowKind::note, "No recent dictations yet."),
      row("recent.viewAll", MenuRowKind::action, "View all recent dictations"),
  };
  return root;
}

QMenu* trayMenu() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(widget)) return menu;
  return nullptr;
}

QLabel* labelWithText(QMenu& menu, const QString& text) {
  for (QLabel* label : menu.findChildren<QLabel*>())
    if (label->text() == text) return label;
  return nullptr;
}

class QtStatusItemMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    testsupport::guiApplication();
    item = std::make_unique<QtStatusItem>();
    item->setMenu(recentPanel());
    menu = trayMenu();
    ASSERT_NE(menu, nullptr);
  }
  void TearDown() override {
    if (menu) menu->hide();
    item.reset();
  }
  // Opens the menu and lets Qt lay it out and paint it.
  bool show() {
    menu->popup(QPoint(20, 20));
    const bool shown = testsupport::spinUntil(5, [&] { return menu->isVisible(); });
    testsupport::spinUntil(0.3, [] { return false; });
    return shown;
  }
  void hide() {
    menu->hide();
    testsupport::spinUntil(5, [&] { return !menu->isVisible(); });
  }

  std::unique_ptr<QtStatusItem> item;
  QMenu* menu = nullptr;
};

TEST_F(QtStatusItemMenu, AHiddenNoteLeavesNothingUnderTheRowsThatReplaceIt) {
  ASSERT_TRUE(show());
  QLabel* placeholder = labelWithText(*menu, "No recent dictations yet.");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_TRUE(placeholder->isVisible()) << "no dictation yet";
  hide();

  // The first dictation: its row shows, the placeholder goes.
  MenuRow first = row("recent.0", MenuRowKind::action, "hello from the first dictation");
  first.detail = "Just now";
  item->updateRow(first);
  item->updateRow(row("recent.empty", MenuRowKind::note, "No recent dictations yet.", true));
  ASSERT_TRUE(show());
  EXPECT_FALSE(placeholder->isVisible()) << "the placeholder is drawn under the new row";
  const fs::path picture = fs::path(VK_TEST_ARTIFACTS_DIR) / "tray-menu-after-first-dictation.png";
  fs::create_directories(picture.parent_path());
  EXPECT_TRUE(menu->grab().save(QString::fromStdString(picture.string()), "PNG")) << picture;
  hide();

  // History cleared: the placeholder comes back.
  item->updateRow(row("recent.0", MenuRowKind::action, "", true));
  item->updateRow(row("recent.empty", MenuRowKind::note, "No recent dictations yet."));
  ASSERT_TRUE(show());
  EXPECT_TRUE(placeholder->isVisible());
}

// A minute of dictation is one row as wide as the menu's other rows, cut
// short at its end; its age stays.
TEST_F(QtStatusItemMenu, ALongDictationKeepsTheMenuAsWideAsItsOtherRows) {
  MenuRow recent = row("recent.0", MenuRowKind::action, "a short one");
  recent.detail = "Just now";
  item->updateRow(recent);
  ASSERT_TRUE(show());
  const int usual = menu->width();
  hide();

  std::string minute;
  while (minute.size() < 900) minute += "we can review the budget together next week and then ";
  recent.title = minute;
  item->updateRow(recent);
  ASSERT_TRUE(show());
  EXPECT_LE(menu->width(), usual);
  QAction* action = nullptr;
  for (QAction* a : menu->actions())
    if (a->property("vkRow").toString() == "recent.0") action = a;
  ASSERT_NE(action, nullptr);
  const QString shown = action->text();
  EXPECT_TRUE(shown.startsWith("we can review the budget")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("…\tJust now")) << shown.toStdString();
  const fs::path picture = fs::path(VK_TEST_ARTIFACTS_DIR) / "tray-menu-long-dictation.png";
  fs::create_directories(picture.parent_path());
  EXPECT_TRUE(menu->grab().save(QString::fromStdString(picture.string()), "PNG")) << picture;
}

}  // namespace
}  // namespace vk::linux_backend
