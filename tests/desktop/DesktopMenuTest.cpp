// Qt before X11, whose macros (Status, None, ...) Qt's headers cannot take.
#include <QImage>
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"

// The status item on a real X server: a tray of the test's own (trayer)
// embeds the program's icon, the test opens its menu with the mouse, walks
// it with the keyboard and looks at the settings file the program writes.

namespace vk::testsupport {
namespace {

// A viewable window of that process carrying _XEMBED_INFO: its tray icon,
// wherever the tray has put it.
std::optional<Window> trayIconOf(X11Connection& x, Window under, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(x.display(), under, &root, &parent, &children, &count)) return std::nullopt;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x.display(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
    auto owner = x.longProperty(children[i], x.atom("_NET_WM_PID"), XA_CARDINAL);
    if (owner && static_cast<pid_t>(*owner) == pid &&
        x.longsProperty(children[i], x.atom("_XEMBED_INFO"), x.atom("_XEMBED_INFO")))
      found = children[i];
    else
      found = trayIconOf(x, children[i], pid);
  }
  if (children) XFree(children);
  return found;
}

void click(X11Connection& x, Window window, unsigned button) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), window, &attributes);
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(x.display(), window, x.root(), attributes.width / 2, attributes.height / 2, &rootX, &rootY,
                        &child);
  XTestFakeMotionEvent(x.display(), -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(x.display(), button, x11::yes, CurrentTime);
  XTestFakeButtonEvent(x.display(), button, x11::no, CurrentTime);
  XSync(x.display(), x11::no);
}

void tap(X11Connection& x, KeySym key) {
  const KeyCode code = XKeysymToKeycode(x.display(), key);
  XTestFakeKeyEvent(x.display(), code, x11::yes, CurrentTime);
  XTestFakeKeyEvent(x.display(), code, x11::no, CurrentTime);
  XSync(x.display(), x11::no);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// The whole screen as a PNG.
bool saveScreenshot(X11Connection& x, const fs::path& file) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), x.root(), &attributes);
  XImage* image = XGetImage(x.display(), x.root(), 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  bool saved = false;
  if (image->bits_per_pixel == 32) {
    QImage picture(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                   QImage::Format_RGB32);
    fs::create_directories(file.parent_path());
    saved = picture.save(QString::fromStdString(file.string()), "PNG");
  }
  XDestroyImage(image);
  return saved;
}

std::optional<bool> storedBool(const fs::path& defaults, const char* key) {
  auto settings = nlohmann::json::parse(fileText(defaults), nullptr, false);
  if (!settings.is_object() || !settings.contains(key) || !settings[key].is_boolean()) return std::nullopt;
  return settings[key].get<bool>();
}

// The program with its icon in a tray of the test's own (trayer).
class DesktopMenuTest : public ProgramOnTheDesktop {
 protected:
  void SetUp() override {
    ProgramOnTheDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x = X11Connection::open(*testDisplay());
    ASSERT_TRUE(x);
    const Atom traySelection = x->atom("_NET_SYSTEM_TRAY_S0");
    tray = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
        home->root / "trayer.out");
    ASSERT_TRUE(waitFor(20, [&] { return XGetSelectionOwner(x->display(), traySelection) != 0; }))
        << "the tray did not start: " << fileText(home->root / "trayer.out");
    ASSERT_TRUE(launchProgram()) << home->diagnostics();
    EXPECT_FALSE(home->logged("Status item: this desktop shows no system tray")) << home->diagnostics();
    // The icon appears in the tray.
    ASSERT_TRUE(waitFor(20, [&] { return (icon = trayIconOf(*x, x->root(), app->pid())).has_value(); }))
        << "no tray icon of the program" << home->diagnostics();
  }
  void TearDown() override {
    app.reset();
    tray.reset();
  }

  // Opens the menu with a click on the icon; its window is then the
  // program's one top-level window.
  void openMenu() {
    ASSERT_TRUE(waitFor(10, [&] { return !windowOf(*x, app->pid()); })) << "a window of the program stayed open";
    click(*x, *icon, 3);
    ASSERT_TRUE(waitFor(10, [&] { return windowOf(*x, app->pid()).has_value(); }))
        << "the menu did not open" << home->diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Walks the open menu with the keyboard: Down, Right and Up taps, then Return.
  void choose(const std::vector<KeySym>& keys) {
    for (KeySym key : keys) tap(*x, key);
    tap(*x, XK_Return);
  }
  // The form window the last choice opened, with the keyboard focus.
  Window waitForWindow(const std::string& name) {
    std::optional<Window> window;
    // The menu closes first; the form is the window that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(waitFor(10, [&] { return (window = windowOf(*x, app->pid())).has_value(); }))
        << name << " did not open" << home->diagnostics();
    if (!window) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(focusWindow(*x, *window));
    const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / ("desktop-" + name + ".png");
    EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;
    return *window;
  }
  void type(const std::string& letters) {
    for (char letter : letters) tap(*x, XStringToKeysym(std::string(1, letter).c_str()));
  }

  std::shared_ptr<X11Connection> x;
  std::unique_ptr<ChildProcess> tray;
  std::optional<Window> icon;
};

TEST_F(DesktopMenuTest, TrayIconMenuChangesASettingAndQuits) {
  openMenu();
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-open.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;

  // "View all recent dictations" is the first row that can be chosen, then
  // Live Output and the five submenus: the fifth holds Sound Effects first.
  choose({XK_Down, XK_Down, XK_Down, XK_Down, XK_Down, XK_Down, XK_Right});
  EXPECT_TRUE(waitFor(10, [&] { return storedBool(home->defaultsFile(), "soundEnabled") == false; }))
      << fileText(home->defaultsFile()) << home->diagnostics();

  // Quit, the last row.
  openMenu();
  choose({XK_Up});
  ASSERT_TRUE(waitFor(20, [&] { return !app->running(); })) << "Quit did not end the program" << home->diagnostics();
  const auto status = app->stop(0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << home->diagnostics();
  EXPECT_TRUE(home->logged("Quit chosen in the menu")) << home->diagnostics();
}

// Each window opens from the menu (a screenshot of each is kept with the
// test's artifacts), and a word typed into the vocabulary editor reaches the
// vocabulary file.
TEST_F(DesktopMenuTest, EditorsAndHistoryOpenFromTheMenu) {
  struct Opening {
    const char* name;
    std::vector<KeySym> keys;
  };
  // Submenu A, "Text Processing & Vocabulary", is the third row that can be chosen.
  const std::vector<KeySym> textProcessing = {XK_Down, XK_Down, XK_Down, XK_Right};
  auto in = [&](std::vector<KeySym> more) {
    std::vector<KeySym> keys = textProcessing;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const Opening closedWithEscape[] = {
      {"session-history", {XK_Down}},
      {"snippets-editor", in({XK_Down, XK_Down, XK_Down})},
      {"send-phrase-editor", in({XK_Down, XK_Down, XK_Down, XK_Down})},
      {"profiles-editor", in({XK_Up, XK_Right})},
      {"ai-settings-editor", in({XK_Down, XK_Right, XK_Down, XK_Down, XK_Down})},
  };
  for (const auto& opening : closedWithEscape) {
    SCOPED_TRACE(opening.name);
    openMenu();
    choose(opening.keys);
    if (!waitForWindow(opening.name)) continue;
    tap(*x, XK_Escape);
  }

  openMenu();
  choose(in({XK_Down, XK_Down}));
  ASSERT_TRUE(waitForWindow("vocabulary-editor"));
  type("zyxwv");
  // Past the learned words to Save.
  tap(*x, XK_Tab);
  tap(*x, XK_Tab);
  tap(*x, XK_space);
  const fs::path vocabulary = home->support / "vocabulary_v2.json";
  EXPECT_TRUE(waitFor(10, [&] { return fileText(vocabulary).find("\"zyxwv\"") != std::string::npos; }))
      << fileText(vocabulary) << home->diagnostics();
  EXPECT_TRUE(home->logged("Vocabulary updated: 1 terms (1 manual, 0 learned)")) << home->diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
