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

using DesktopMenuTest = ProgramOnTheDesktop;

TEST_F(DesktopMenuTest, TrayIconMenuChangesASettingAndQuits) {
  const std::string display = *testDisplay();
  auto x = X11Connection::open(display);
  ASSERT_TRUE(x);
  const Atom traySelection = x->atom("_NET_SYSTEM_TRAY_S0");

  ChildProcess tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                     "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                    home->root / "trayer.out");
  ASSERT_TRUE(waitFor(20, [&] { return XGetSelectionOwner(x->display(), traySelection) != 0; }))
      << "the tray did not start: " << fileText(home->root / "trayer.out");

  ChildProcess app({VK_DICTATION_PROGRAM}, home->outputFile());
  auto diagnostics = [&] { return home->diagnostics(); };
  ASSERT_TRUE(waitFor(30, [&] { return home->logged("App launched, accessibility="); })) << diagnostics();
  EXPECT_FALSE(home->logged("Status item: this desktop shows no system tray")) << diagnostics();

  // The icon appears in the tray.
  std::optional<Window> icon;
  ASSERT_TRUE(waitFor(20, [&] { return (icon = trayIconOf(*x, x->root(), app.pid())).has_value(); }))
      << "no tray icon of the program" << diagnostics();

  // The menu opens on a click; its window is the program's one top-level window.
  click(*x, *icon, 3);
  std::optional<Window> menu;
  ASSERT_TRUE(waitFor(10, [&] { return (menu = windowOf(*x, app.pid())).has_value(); }))
      << "the menu did not open" << diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const fs::path screenshot = fs::path(VK_TEST_ARTIFACTS_DIR) / "desktop-menu-open.png";
  EXPECT_TRUE(saveScreenshot(*x, screenshot)) << screenshot;

  // Live Output is the first row that can be chosen, then the five submenus:
  // the fifth holds Sound Effects first.
  for (int i = 0; i < 5; ++i) tap(*x, XK_Down);
  tap(*x, XK_Right);
  tap(*x, XK_Return);
  EXPECT_TRUE(waitFor(10, [&] { return storedBool(home->defaultsFile(), "soundEnabled") == false; }))
      << fileText(home->defaultsFile()) << diagnostics();

  // Quit, the last row.
  ASSERT_TRUE(waitFor(10, [&] { return !windowOf(*x, app.pid()); })) << "the menu stayed open";
  click(*x, *icon, 3);
  ASSERT_TRUE(waitFor(10, [&] { return windowOf(*x, app.pid()).has_value(); })) << "the menu did not open again";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tap(*x, XK_Up);
  tap(*x, XK_Return);
  ASSERT_TRUE(waitFor(20, [&] { return !app.running(); })) << "Quit did not end the program" << diagnostics();
  const auto status = app.stop(0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeEnd(*status) << diagnostics();
  EXPECT_TRUE(home->logged("Quit chosen in the menu")) << diagnostics();
}

}  // namespace
}  // namespace vk::testsupport
