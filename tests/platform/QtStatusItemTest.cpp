#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // A dictation's row, as the menu makes it.
  r.cutShort = r.id.rfind("recent.", 0) == 0 && kind == MenuRowKind::action;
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

// The top of the menu when the settings file could not be read and speech is
// in another language than the desktop's, with a long engine row and a long
// dictation.
const std::string unreadableNote =
    "Settings file could not be read: started with the default settings, and kept yours as "
    "defaults.json.unreadable-2026-12-16T12:41:43Z beside it.";
const std::string localeNote = "Speech: English (US) — no recogniser for Portuguese (Brazil) here";
const std::string headerText = "Not ready — no sound server (PulseAudio) answers, so nothing can be heard";
const std::string engineTitle = "Dual — Dictation + Classic (Accurate, Fast + Lowest System Resources)";

MenuRow notesPanel() {
  MenuRow root = row("", MenuRowKind::submenu, "");
  MenuRow recent = row("recent.0", MenuRowKind::action, "");
  while (recent.title.size() < 600) recent.title += "we can review the budget together next week and then ";
  recent.detail = "Just now";
  root.children = {
      row("header", MenuRowKind::header, headerText),
      row("speech.locale", MenuRowKind::note, localeNote),
      row("settings.unreadable", MenuRowKind::note, unreadableNote),
      recent,
      row("engine.dual", MenuRowKind::check, engineTitle),
  };
  return root;
}

// The plain lines of a row, in order: its own action's and those of the rows
// after it that carry the rest of its text.
std::vector<QAction*> actionsOf(QMenu& menu, const std::string& id) {
  std::vector<QAction*> found;
  for (QAction* action : menu.actions())
    if (action->property("vkRow").toString().toStdString() == id) found.push_back(action);
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " ") + line;
  return text;
}

// Where the tray host draws the menu as plain lines, only a dictation's row is
// cut short: the header and the other rows keep their whole text, and a long
// note goes on over rows of its own, which take no room where Qt draws the
// menu and the note wraps by itself.
TEST_F(QtStatusItemMenu, OnlyADictationIsCutShortAndALongNoteGoesOnOverRows) {
  item->setMenu(notesPanel());
  menu = trayMenu();
  ASSERT_NE(menu, nullptr);
  auto lines = [&](const std::string& id) {
    std::vector<std::string> texts;
    for (QAction* action : actionsOf(*menu, id)) texts.push_back(action->text().toStdString());
    return texts;
  };
  EXPECT_EQ(lines("header"), std::vector<std::string>{headerText});
  EXPECT_EQ(lines("engine.dual"), std::vector<std::string>{engineTitle});
  ASSERT_EQ(lines("recent.0").size(), 1u);
  EXPECT_TRUE(QString::fromStdString(lines("recent.0")[0]).endsWith("…\tJust now")) << lines("recent.0")[0];
  const QFontMetrics metrics(QApplication::font("QMenu"));
  for (const std::string& note : {localeNote, unreadableNote}) {
    const std::string id = note == localeNote ? "speech.locale" : "settings.unreadable";
    SCOPED_TRACE(id);
    const auto shown = lines(id);
    EXPECT_GT(shown.size(), 1u);
    EXPECT_EQ(joined(shown), note);
    for (const auto& line : shown) EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(line)), 340) << line;
  }

  ASSERT_TRUE(show());
  EXPECT_NE(labelWithText(*menu, QString::fromStdString(unreadableNote)), nullptr) << "the note's own label wraps";
  for (const std::string id : {"speech.locale", "settings.unreadable"}) {
    const auto rows = actionsOf(*menu, id);
    for (size_t i = 1; i < rows.size(); ++i)
      EXPECT_TRUE(menu->actionGeometry(rows[i]).isEmpty()) << id << " line " << i << " takes room";
  }
  const fs::path picture = fs::path(VK_TEST_ARTIFACTS_DIR) / "tray-menu-long-notes.png";
  fs::create_directories(picture.parent_path());
  EXPECT_TRUE(menu->grab().save(QString::fromStdString(picture.string()), "PNG")) << picture;
  hide();

  // A note that goes, and one that gets shorter, take their further rows along.
  item->updateRow(row("settings.unreadable", MenuRowKind::note, unreadableNote, true));
  for (QAction* action : actionsOf(*menu, "settings.unreadable")) EXPECT_FALSE(action->isVisible());
  item->updateRow(row("speech.locale", MenuRowKind::note, "Speech: English (US)"));
  EXPECT_EQ(lines("speech.locale"), std::vector<std::string>{"Speech: English (US)"});
}

// A tray host that draws the menu itself (a StatusNotifierItem host) says so
// through its watcher on the session bus; Qt then hands it the menu over
// D-Bus, each row a plain line. This stand-in watcher, on a session bus of the
// test's own, takes the tray's registration and reads nothing else.
class StandInNotifierWatcher {
 public:
  explicit StandInNotifierWatcher(const std::string& address)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    const char* watcher = "org.kde.StatusNotifierWatcher";
    connection_->requestName(watcher);
    object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
    object_->registerMethod("RegisterStatusNotifierItem").onInterface(watcher).implementedAs([this](const std::string& item) {
      std::lock_guard lock(mutex_);
      items_.push_back(item);
    });
    object_->registerMethod("RegisterStatusNotifierHost").onInterface(watcher).implementedAs([](const std::string&) {});
    object_->registerProperty("IsStatusNotifierHostRegistered").onInterface(watcher).withGetter([] { return true; });
    object_->registerProperty("ProtocolVersion").onInterface(watcher).withGetter([] { return int32_t{0}; });
    object_->registerProperty("RegisteredStatusNotifierItems").onInterface(watcher).withGetter([this] {
      std::lock_guard lock(mutex_);
      return items_;
    });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~StandInNotifierWatcher() { connection_->leaveEventLoop(); }
  StandInNotifierWatcher(const StandInNotifierWatcher&) = delete;
  StandInNotifierWatcher& operator=(const StandInNotifierWatcher&) = delete;

  // The bus name of the first item that registered.
  std::optional<std::string> item() const {
    std::lock_guard lock(mutex_);
    return items_.empty() ? std::nullopt : std::optional<std::string>(items_.front());
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// A menu row as the host reads it (com.canonical.dbusmenu), depth first.
using MenuLayout = sdbus::Struct<int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

struct HostRow {
  std::string label;
  bool visible = true;
};

void flatten(const MenuLayout& node, std::vector<HostRow>& rows) {
  for (const sdbus::Variant& child : std::get<2>(node)) {
    const auto layout = child.get<MenuLayout>();
    const auto& properties = std::get<1>(layout);
    HostRow shown;
    if (auto label = properties.find("label"); label != properties.end()) shown.label = label->second.get<std::string>();
    if (auto visible = properties.find("visible"); visible != properties.end()) shown.visible = visible->second.get<bool>();
    rows.push_back(shown);
    flatten(layout, rows);
  }
}

class QtStatusItemNotifierHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt looks for the host once, when it first talks to the session bus.
    if (QCoreApplication::instance()) return;
    bus = std::make_unique<testsupport::SessionBus>();
    if (bus->address().empty()) return;
    address = std::make_unique<testsupport::ScopedVariable>("DBUS_SESSION_BUS_ADDRESS", bus->address());
    watcher = std::make_unique<StandInNotifierWatcher>(bus->address());
  }
  static void TearDownTestSuite() {
    watcher.reset();
    address.reset();
    bus.reset();
  }
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    if (!watcher) GTEST_SKIP() << "needs a process of its own and a session bus (ctest runs each suite alone)";
    testsupport::guiApplication();
  }
  void TearDown() override { item.reset(); }

  // The rows the host reads, while Qt answers on this thread.
  std::optional<std::vector<HostRow>> hostRows(const std::string& service) {
    auto reading = std::async(std::launch::async, [service, at = bus->address()] {
      auto connection = sdbus::createSessionBusConnectionWithAddress(at);
      auto proxy = sdbus::createProxy(*connection, service, "/MenuBar");
      uint32_t revision = 0;
      MenuLayout root;
      proxy->callMethod("GetLayout")
          .onInterface("com.canonical.dbusmenu")
          .withArguments(int32_t{0}, int32_t{-1}, std::vector<std::string>{})
          .storeResultsTo(revision, root);
      std::vector<HostRow> rows;
      flatten(root, rows);
      return rows;
    });
    testsupport::spinUntil(10, [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    try {
      return reading.get();
    } catch (const sdbus::Error& error) {
      ADD_FAILURE() << error.what();
      return std::nullopt;
    }
  }

  static inline std::unique_ptr<testsupport::SessionBus> bus;
  static inline std::unique_ptr<testsupport::ScopedVariable> address;
  static inline std::unique_ptr<StandInNotifierWatcher> watcher;
  std::unique_ptr<QtStatusItem> item;
};

TEST_F(QtStatusItemNotifierHost, TheHostShowsTheWholeNotesAsPlainRows) {
  const fs::path icon = fs::path(VK_TEST_ARTIFACTS_DIR) / "tray-icon-notifier-host.png";
  fs::create_directories(icon.parent_path());
  QImage picture(22, 22, QImage::Format_ARGB32);
  picture.fill(Qt::darkGray);
  ASSERT_TRUE(picture.save(QString::fromStdString(icon.string()), "PNG"));
  item = std::make_unique<QtStatusItem>();
  item->setMenu(notesPanel());
  ASSERT_TRUE(item->setIcon({icon, ""}));
  EXPECT_TRUE(item->isAvailable());
  ASSERT_TRUE(testsupport::spinUntil(10, [&] { return watcher->item().has_value(); }))
      << "the tray icon never registered with the host";

  const auto rows = hostRows(*watcher->item());
  ASSERT_TRUE(rows);
  std::vector<std::string> labels;
  for (const auto& shown : *rows)
    if (shown.visible) labels.push_back(shown.label);
  SCOPED_TRACE(::testing::PrintToString(labels));
  auto at = [&](const std::string& label) { return std::find(labels.begin(), labels.end(), label) - labels.begin(); };
  EXPECT_LT(at(headerText), static_cast<long>(labels.size())) << "the header whole";
  EXPECT_LT(at(engineTitle), static_cast<long>(labels.size())) << "the engine row whole";
  for (const std::string& note : {localeNote, unreadableNote}) {
    // The note's first words start a row, and the rows after it end the note.
    const std::string firstWords = note.substr(0, note.find(' ', 12));
    auto first = std::find_if(labels.begin(), labels.end(),
                              [&](const std::string& label) { return label.rfind(firstWords, 0) == 0; });
    ASSERT_NE(first, labels.end()) << note;
    std::vector<std::string> lines;
    for (auto line = first; line != labels.end() && joined(lines).size() < note.size(); ++line) lines.push_back(*line);
    EXPECT_EQ(joined(lines), note);
  }
  const auto recent = std::find_if(labels.begin(), labels.end(), [](const std::string& label) {
    return label.rfind("we can review the budget", 0) == 0;
  });
  ASSERT_NE(recent, labels.end());
  EXPECT_NE(recent->find("…"), std::string::npos) << "a dictation is cut short: " << *recent;
  EXPECT_LT(recent->size(), 200u);
}

}  // namespace
}  // namespace vk::linux_backend
