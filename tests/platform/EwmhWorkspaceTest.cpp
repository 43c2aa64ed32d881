#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "DesktopTestSupport.h"
#include "platform/FileIO.h"
#include "platform/linux/EwmhWorkspace.h"
#include "platform/Unicode.h"

// The workspace backend against windows of the test's own on a real X server,
// with and without a window manager.

namespace vk::linux_backend {
namespace {

// Windows of made-up applications, on a connection of the test's own.
class Applications {
 public:
  // Dereferences testDisplay(), so a display must be there; the fixture checks that before it
  // builds this.
  Applications() : x(X11Connection::open(*testsupport::testDisplay())) {}
  // The windows go while the connection is still open, and XSync waits until the server has
  // handled it, so the next test does not find them.
  ~Applications() {
    for (Window w : windows) XDestroyWindow(x->display(), w);
    XSync(x->display(), x11::no);
  }

  // Returns only once the window is mapped, because X refuses the input focus to a window that is
  // not viewable. The pid is just a property, so a test can claim one that belongs to no process.
  Window open(long pid, const std::string& wmClass, const std::optional<std::string>& title,
              const std::optional<std::string>& gtkApplicationId = std::nullopt) {
    Display* d = x->display();
    Window w = XCreateSimpleWindow(d, x->root(), 0, 0, 100, 100, 0, 0, 0);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits; that is why pid
    // is a long and not an int32_t.
    XChangeProperty(d, w, x->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // WM_CLASS is two strings, instance and class, each ended by a null. The length is passed
    // explicitly so that the inner null survives: "editor\0Editor\0" is 6 + 1 + 6 + 1 = 14 bytes.
    XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(wmClass.data()), static_cast<int>(wmClass.size()));
    if (title) setText(w, "_NET_WM_NAME", *title);
    if (gtkApplicationId) setText(w, "_GTK_APPLICATION_ID", *gtkApplicationId);
    // Must come before XMapWindow: a MapNotify sent before the selection would be lost and the
    // loop below would wait forever.
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    XEvent event;
    // Drops other events, such as those still queued for windows opened earlier, until this
    // window's own MapNotify arrives.
    do XNextEvent(d, &event);
    while (event.type != MapNotify || event.xmap.window != w);
    windows.push_back(w);
    return w;
  }

  // XSync returns after the server has stored the property, so a read over the workspace's
  // connection then sees the new text.
  void setText(Window w, const char* property, const std::string& text) {
    XChangeProperty(x->display(), w, x->atom(property), x->atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(x->display(), x11::no);
  }

  void focus(Window w) {
    XSetInputFocus(x->display(), w, RevertToParent, CurrentTime);
    XSync(x->display(), x11::no);
  }

  // The answer need not be a window: it can also be None or PointerRoot, as after
  // focus(PointerRoot).
  Window focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(x->display(), &w, &revert);
    return w;
  }

  std::shared_ptr<X11Connection> x;
  std::vector<Window> windows;
};

// The least a window manager does for EWMH: names itself, lists the clients
// and makes the window an activation request names the active one.
class EwmhStandIn {
 public:
  // The client list is copied to the server here and not kept, so a temporary vector will do. It
  // does not follow windows opened or closed later.
  explicit EwmhStandIn(const std::vector<Window>& clients) : x_(X11Connection::open(*testsupport::testDisplay())) {
    Display* d = x_->display();
    check_ = XCreateSimpleWindow(d, x_->root(), 0, 0, 1, 1, 0, 0, 0);
    // EWMH wants the property on the root and on the window it names, with the same value, so that
    // a stale property left by a dead manager can be told from a living one.
    for (Window w : {x_->root(), check_}) {
      XChangeProperty(d, w, x_->atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&check_), 1);
    }
    XChangeProperty(d, x_->root(), x_->atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(clients.data()), static_cast<int>(clients.size()));
    // X grants this mask on the root to one client at a time, so this fails if a real window
    // manager runs on the test display. EWMH requests sent to the root are delivered to whoever
    // holds it.
    XSelectInput(d, x_->root(), SubstructureRedirectMask);
    XSync(d, x11::no);
    // Started last, when the properties and the event mask are in place. The source indication is
    // stored before the active window changes, so a test that has seen the new window also reads
    // the matching indication.
    serving_ = std::make_unique<testsupport::XEventThread>(d, [this](XEvent& event) {
      if (event.type == ClientMessage && event.xclient.message_type == x_->atom("_NET_ACTIVE_WINDOW")) {
        lastSourceIndication = event.xclient.data.l[0];
        setActive(event.xclient.window);
      }
    });
  }
  ~EwmhStandIn() {
    // The event handler goes first: it uses x_, and a late request could set _NET_ACTIVE_WINDOW
    // again after the deletion below and mislead the next test.
    serving_.reset();
    Display* d = x_->display();
    for (const char* p : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW"}) {
      XDeleteProperty(d, x_->root(), x_->atom(p));
    }
    XDestroyWindow(d, check_);
    XSync(d, x11::no);
  }

  void setActive(Window w) {
    XChangeProperty(x_->display(), x_->root(), x_->atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&w), 1);
    XSync(x_->display(), x11::no);
  }

  // Atomic because the event handler writes it while the test reads it; -1 means no activation
  // request has come yet.
  std::atomic<long> lastSourceIndication{-1};

 private:
  std::shared_ptr<X11Connection> x_;
  Window check_ = 0;
  std::unique_ptr<testsupport::XEventThread> serving_;
};

// Workspace and applications are made anew for each test, after the display check.
class EwmhWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VK_REQUIRE_TEST_DISPLAY();
    apps = std::make_unique<Applications>();
    workspace = std::make_unique<EwmhWorkspace>(X11Connection::open(*testsupport::testDisplay()));
  }
  std::unique_ptr<Applications> apps;
  std::unique_ptr<EwmhWorkspace> workspace;
};

TEST_F(EwmhWorkspaceTest, ApplicationsAreNamedByDesktopIdOrWindowClass) {
  const long self = getpid();
  // No process ever has the pid limit's own number, whatever ran before.
  const int32_t noProcess = std::stoi(readWholeFile("/proc/sys/kernel/pid_max").bytes);
  apps->open(4242, std::string("editor\0Editor\0", 14), "Notes \xe2\x80\x93 Editor", "org.example.Editor");
  apps->open(noProcess, std::string("xterm\0XTerm\0", 12), std::nullopt);
  apps->open(self, std::string("vk\0VkTests\0", 11), std::nullopt);

  auto editor = workspace->runningApplication(4242);
  ASSERT_TRUE(editor);
  // The GTK application id wins over the window class "Editor". The xterm window below has no such
  // id, so the class part of WM_CLASS, "XTerm", is used and not the instance "xterm".
  EXPECT_EQ(editor->bundleIdentifier, "org.example.Editor");
  EXPECT_EQ(editor->localizedName, "Notes \xe2\x80\x93 Editor");

  auto terminal = workspace->runningApplication(noProcess);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->bundleIdentifier, "XTerm");
  EXPECT_EQ(terminal->localizedName, std::nullopt) << "no title, and no such process to name it";

  auto us = workspace->runningApplication(static_cast<int32_t>(self));
  ASSERT_TRUE(us);
  EXPECT_EQ(us->localizedName, unicode::trimmed(readWholeFile("/proc/self/comm").bytes)) << "the process's name";

  EXPECT_EQ(workspace->runningApplication(99999), std::nullopt);
  std::vector<int32_t> pids;
  for (const auto& app : workspace->runningApplications()) pids.push_back(app.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{4242, noProcess, static_cast<int32_t>(self)}));
}

TEST_F(EwmhWorkspaceTest, WithoutAWindowManagerTheFocusedWindowIsFrontmost) {
  Window editor = apps->open(4242, std::string("e\0E\0", 4), std::nullopt);
  Window other = apps->open(4343, std::string("o\0O\0", 4), std::nullopt);
  Display* d = apps->x->display();
  // The child carries no pid of its own, so the workspace has to climb from the focused window to
  // its parent to arrive at 4242.
  Window child = XCreateSimpleWindow(d, editor, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d, child);
  XSync(d, x11::no);

  apps->focus(child);
  EXPECT_EQ(workspace->frontmostApplicationPID(), 4242) << "focus inside the window counts for its application";
  workspace->activateApplication(4343);
  EXPECT_EQ(apps->focused(), other);
  EXPECT_EQ(workspace->frontmostApplicationPID(), 4343);
  workspace->activateApplication(99999);
  EXPECT_EQ(apps->focused(), other) << "no such application: nothing happens";
  // PointerRoot is a special focus value and not a window, so no application can be derived from
  // it.
  apps->focus(PointerRoot);
  EXPECT_EQ(workspace->frontmostApplicationPID(), std::nullopt);
}

TEST_F(EwmhWorkspaceTest, WithAWindowManagerActivationIsAskedOfIt) {
  Window editor = apps->open(4242, std::string("e\0E\0", 4), std::nullopt);
  Window other = apps->open(4343, std::string("o\0O\0", 4), std::nullopt);
  EwmhStandIn manager({editor, other});
  manager.setActive(editor);
  EXPECT_EQ(workspace->frontmostApplicationPID(), 4242);

  workspace->activateApplication(4343);
  ASSERT_TRUE(testsupport::spinUntil(5.0, [&] { return workspace->frontmostApplicationPID() == 4343; }));
  EXPECT_EQ(manager.lastSourceIndication, 2) << "asked as a pager, which window managers obey";

  std::vector<int32_t> pids;
  for (const auto& app : workspace->runningApplications()) pids.push_back(app.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{4242, 4343})) << "the window manager's client list";
}

// Two windows of one application: the focused one is named, and the one
// asked for comes back, not merely its application.
TEST_F(EwmhWorkspaceTest, TheFocusedWindowIsNamedAndBroughtBack) {
  Window first = apps->open(4242, std::string("e\0E\0", 4), "First");
  Window second = apps->open(4242, std::string("e\0E\0", 4), "Second");
  apps->focus(first);
  EXPECT_EQ(workspace->focusedWindow(), first);
  apps->focus(second);
  workspace->activateWindow(first);
  EXPECT_EQ(apps->focused(), first);
  EXPECT_EQ(workspace->focusedWindow(), first);
  workspace->activateWindow(0x7ffffff);
  EXPECT_EQ(apps->focused(), first) << "no such window: nothing happens";
  apps->focus(PointerRoot);
  EXPECT_EQ(workspace->focusedWindow(), std::nullopt);

  // The X focus is still PointerRoot here, so the windows reported below can only come from the
  // manager's _NET_ACTIVE_WINDOW.
  EwmhStandIn manager({first, second});
  manager.setActive(second);
  EXPECT_EQ(workspace->focusedWindow(), second);
  workspace->activateWindow(first);
  EXPECT_TRUE(testsupport::spinUntil(5.0, [&] { return workspace->focusedWindow() == first; }));
}

// A stand-in for xdg-open that writes down the arguments it was given.
TEST(OpenURLTest, TheLocationIsHandedOverAsOneArgumentAndOptionsAreRefused) {
  // mkdtemp replaces the X's in place, so it needs a writable buffer and folder holds the real
  // name only afterwards.
  std::string folder = (std::filesystem::temp_directory_path() / "vk-open-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::filesystem::path root = folder;
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  const auto record = root / "args";
  {
    std::ofstream script(bin / "xdg-open");
    // Writes one line per argument. A URL split at its space would give two lines, and one passed
    // through a shell would lose its $(touch x).
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto searchPath = std::make_unique<testsupport::ScopedVariable>("PATH", bin.string() + ":" + path);

  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/a b;$(touch x)", true},
      {"--help", false},
      {"-e", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Otherwise the wait below could end at once on what an earlier case recorded.
    std::filesystem::remove(record);
    EXPECT_EQ(openWithDesktopHandler(c.url), c.opened);
    if (!c.opened) continue;
    // The handler runs on its own, so its output is awaited for up to 500 × 10 ms = 5 s. The shell
    // creates the file before printf fills it, so the test waits for bytes and not for the file to
    // exist.
    for (int i = 0; i < 500 && readWholeFile(record).bytes.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(readWholeFile(record).bytes, c.url + "\n");
  }
  std::filesystem::remove(bin / "xdg-open");
  // The old value goes back first, so the new one is not undone by it.
  searchPath.reset();
  // PATH now holds just the emptied bin folder, so an xdg-open installed on the machine cannot be
  // found either.
  searchPath = std::make_unique<testsupport::ScopedVariable>("PATH", bin.string());
  EXPECT_FALSE(openWithDesktopHandler("https://example.com")) << "no handler on the machine";
  searchPath.reset();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vk::linux_backend
