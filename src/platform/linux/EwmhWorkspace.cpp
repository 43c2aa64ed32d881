#include "platform/linux/EwmhWorkspace.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

constexpr long sourceIndicationPager = 2;

std::optional<std::string> processName(int32_t pid) {
  auto comm = readWholeFile("/proc/" + std::to_string(pid) + "/comm");
  if (comm.status != ReadStatus::ok) return std::nullopt;
  std::string name = unicode::trimmed(unicode::sanitizeUtf8(comm.bytes));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool openWithDesktopHandler(const std::string& url, const ChildEnvironment& environment) {
  // An argument that begins with "-" would be read as an option of xdg-open.
  if (url.empty() || url.front() == '-' || url.find('\0') != std::string::npos) return false;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  std::vector<std::string> entries = environment.entries();
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  // Collected in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

EwmhWorkspace::EwmhWorkspace(std::shared_ptr<X11Connection> connection, ChildEnvironment environment)
    : connection_(std::move(connection)), environment_(std::move(environment)) {}

bool EwmhWorkspace::hasWindowManager() const {
  auto& x = *connection_;
  auto check = x.longProperty(x.root(), x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  if (!check) return false;
  // A stale property of a window manager that has gone points at a dead window.
  auto self = x.longProperty(*check, x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  return self && *self == *check;
}

std::optional<int32_t> EwmhWorkspace::pidOf(Window window) const {
  auto& x = *connection_;
  // The focus may sit on a child of the application's window.
  for (int depth = 0; depth < 8 && window != x11::noResource && window != x.root(); ++depth) {
    if (auto pid = x.longProperty(window, x.atom("_NET_WM_PID"), XA_CARDINAL); pid && *pid > 0) {
      return static_cast<int32_t>(*pid);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    X11ErrorTrap trap(x.display());
    int ok = XQueryTree(x.display(), window, &root, &parent, &children, &count);
    if (children) XFree(children);
    if (trap.failed() || !ok) return std::nullopt;
    window = parent;
  }
  return std::nullopt;
}

std::optional<Window> EwmhWorkspace::frontWindow() const {
  auto& x = *connection_;
  if (hasWindowManager()) {
    auto active = x.longProperty(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (active && *active != x11::noResource) return *active;
    return std::nullopt;
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display(), &focus, &revert);
  // PointerRoot (1) and None mean no window has the focus.
  if (focus == x11::noResource || focus == PointerRoot || focus == x.root()) return std::nullopt;
  return focus;
}

std::optional<int32_t> EwmhWorkspace::frontmostApplicationPID() const {
  auto window = frontWindow();
  if (!window) return std::nullopt;
  return pidOf(*window);
}

std::vector<EwmhWorkspace::Client> EwmhWorkspace::clients() const {
  auto& x = *connection_;
  std::vector<Window> windows;
  if (auto stacking = x.longsProperty(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    windows.assign(stacking->begin(), stacking->end());
  } else if (auto list = x.longsProperty(x.root(), x.atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
    windows.assign(list->begin(), list->end());
  } else {
    // No window manager: the root's children, bottom to top.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    X11ErrorTrap trap(x.display());
    if (XQueryTree(x.display(), x.root(), &root, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
    // Only windows on screen: programs keep hidden helper windows too.
    std::erase_if(windows, [&](Window window) {
      XWindowAttributes attributes{};
      return !XGetWindowAttributes(x.display(), window, &attributes) || attributes.map_state != IsViewable;
    });
  }
  std::vector<Client> found;
  for (Window window : windows) {
    auto pid = x.longProperty(window, x.atom("_NET_WM_PID"), XA_CARDINAL);
    if (pid && *pid > 0) found.push_back({window, static_cast<int32_t>(*pid)});
  }
  return found;
}

RunningApplication EwmhWorkspace::describe(const Client& client) const {
  auto& x = *connection_;
  RunningApplication application;
  application.pid = client.pid;
  application.bundleIdentifier = nonEmpty(x.textProperty(client.window, x.atom("_GTK_APPLICATION_ID")));
  if (!application.bundleIdentifier) {
    application.bundleIdentifier = nonEmpty(x.textProperty(client.window, x.atom("_KDE_NET_WM_DESKTOP_FILE")));
  }
  if (!application.bundleIdentifier) {
    // WM_CLASS holds the instance and the class, each ending in a NUL.
    if (auto wmClass = x.bytesProperty(client.window, XA_WM_CLASS)) {
      auto end = wmClass->find('\0');
      if (end != std::string::npos) {
        std::string className = wmClass->substr(end + 1);
        className = className.substr(0, className.find('\0'));
        application.bundleIdentifier = nonEmpty(unicode::sanitizeUtf8(className));
      }
    }
  }
  application.localizedName = nonEmpty(x.textProperty(client.window, x.atom("_NET_WM_NAME")));
  if (!application.localizedName) application.localizedName = nonEmpty(x.textProperty(client.window, XA_WM_NAME));
  if (!application.localizedName) application.localizedName = processName(client.pid);
  return application;
}

std::optional<RunningApplication> EwmhWorkspace::runningApplication(int32_t pid) const {
  auto all = clients();
  // The window stacked highest speaks for the application.
  auto it = std::find_if(all.rbegin(), all.rend(), [pid](const Client& c) { return c.pid == pid; });
  if (it == all.rend()) return std::nullopt;
  return describe(*it);
}

std::vector<RunningApplication> EwmhWorkspace::runningApplications() const {
  std::vector<RunningApplication> applications;
  for (const auto& client : clients()) {
    bool known = std::any_of(applications.begin(), applications.end(),
                             [&](const RunningApplication& a) { return a.pid == client.pid; });
    if (!known) applications.push_back(describe(client));
  }
  return applications;
}

void EwmhWorkspace::activate(Window window) {
  auto& x = *connection_;
  X11ErrorTrap trap(x.display());
  if (hasWindowManager()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = sourceIndicationPager;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.display(), x.root(), x11::no, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(x.display(), window);
    XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
  }
  XFlush(x.display());
}

void EwmhWorkspace::activateApplication(int32_t pid) {
  auto all = clients();
  auto it = std::find_if(all.rbegin(), all.rend(), [pid](const Client& c) { return c.pid == pid; });
  if (it != all.rend()) activate(it->window);
}

std::optional<uint64_t> EwmhWorkspace::focusedWindow() const {
  auto window = frontWindow();
  if (!window) return std::nullopt;
  return static_cast<uint64_t>(*window);
}

void EwmhWorkspace::activateWindow(uint64_t window) {
  // A window that has gone since only earns an X error, which the activation traps.
  if (window != x11::noResource) activate(static_cast<Window>(window));
}

void EwmhWorkspace::activateSelf() { activateApplication(static_cast<int32_t>(getpid())); }

}  // namespace vk::linux_backend
