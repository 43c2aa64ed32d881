#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/BusSocket.h"
#include "platform/linux/Fd.h"
#include "platform/linux/X11Connection.h"

class QGuiApplication;
struct DBusConnection;
struct DBusMessage;

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace vk::testsupport {

// The display of an Xvfb server of this test program's own, started on first
// use (a free display number, chosen by the server) and stopped after the last
// test; none when Xvfb cannot start. Sets $DISPLAY to it.
const std::optional<std::string>& testDisplay();

// Skips the calling test, with the reason, when there is no test display.
#define VK_REQUIRE_TEST_DISPLAY()                                                           \
  do {                                                                                      \
    if (!::vk::testsupport::testDisplay()) GTEST_SKIP() << "Xvfb could not be started here"; \
  } while (0)

// The program's one application object, on the test display (offscreen
// without one). Made on first use; lives until the tests end.
QGuiApplication& guiApplication();

// Turns the Qt event loop until `done` holds or `seconds` pass.
bool spinUntil(double seconds, const std::function<bool()>& done);

// Hands every event of an X connection to `handle` on a thread of its own,
// for a stand-in of another program, until it is destroyed. The connection
// must not be used elsewhere meanwhile.
class XEventThread {
 public:
  XEventThread(Display* display, std::function<void(XEvent&)> handle);
  ~XEventThread();
  XEventThread(const XEventThread&) = delete;
  XEventThread& operator=(const XEventThread&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a window manager sends a window whose close box is pressed
// (WM_DELETE_WINDOW).
void requestClose(linux_backend::X11Connection& x, Window window);

// A client that says nothing yet, connected to `socket` once its queue of
// connections has room; closed when it cannot connect.
linux_backend::Fd connectedClient(const linux_backend::BusSocket& socket);

// A client that begins its D-Bus greeting and leaves it: what it sent.
struct LeftGreeting {
  const char* name;
  std::string sent;
};
// Nothing, the NUL byte, half the AUTH line.
std::vector<LeftGreeting> leftGreetings();
// connectedClient, with `sent` written to it; closed when either fails.
linux_backend::Fd connectedClient(const linux_backend::BusSocket& socket, const std::string& sent);

// Sets (or, with none, unsets) an environment variable while it lives.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// `message` as libdbus writes it on the wire, numbered `serial`; the message
// is released. Empty when libdbus cannot write it.
std::string marshalled(DBusMessage* message, uint32_t serial);

// A libdbus connection of the test's, closed before it is let go (libdbus
// ends the process when the last reference on an open one goes).
struct ConnectionClose {
  void operator()(DBusConnection* connection) const;
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

// A libdbus client's connection and greeting, as Qt's bridge and AT-SPI make
// them: the error's name when the greeting failed.
struct Greeted {
  ConnectionPtr connection;
  std::string error;
};
Greeted greet(const std::string& address);

// A session bus of the test's own (dbus-daemon --session), stopped with the
// object. The services it starts (the accessibility bus among them) get a
// runtime, a cache and a settings folder of their own, removed with it, so
// that no other run on the machine shares their sockets, nor the user's
// settings (the desktop's accessibility switch among them: the accessibility
// bus reads it and writes it).
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty when the daemon could not start.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
  std::filesystem::path folder_;
};

// The accessibility service of a session bus (org.a11y.Bus), saying where
// the accessibility bus is, served on a thread of its own while it lives.
class AccessibilityBusService {
 public:
  AccessibilityBusService(const std::string& sessionAddress, const std::string& busAddress);
  ~AccessibilityBusService();
  AccessibilityBusService(const AccessibilityBusService&) = delete;
  AccessibilityBusService& operator=(const AccessibilityBusService&) = delete;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

// An accessibility bus of a session in trouble, on a socket of its own and
// served on a thread of its own while it lives. Without `upstream` it takes
// connections and says nothing. With one, it hands each connection on to that
// real bus (a Unix socket address) `delaySeconds` after it came; with
// `chunks`, only the first that many reads each way are handed on, and then
// nothing more: a bus that answers the greeting and then stops. The first
// `wholeConnections` connections are handed on whole: a bus that stops only
// after it answered the first few clients.
class StandInAccessibilityBus {
 public:
  StandInAccessibilityBus(const std::filesystem::path& socketPath, std::optional<std::string> upstream,
                          double delaySeconds = 0, std::optional<int> chunks = std::nullopt,
                          int wholeConnections = 0);
  ~StandInAccessibilityBus();
  StandInAccessibilityBus(const StandInAccessibilityBus&) = delete;
  StandInAccessibilityBus& operator=(const StandInAccessibilityBus&) = delete;

  bool serving() const { return thread_.joinable(); }
  const std::string& address() const { return address_; }

 private:
  struct Link {
    int client = -1, server = -1;  // server: -1 not yet connected, -2 gone
    std::chrono::steady_clock::time_point due;
    int passedUp = 0, passedDown = 0;  // reads handed on each way
    bool whole = false;                // no limit on the reads
  };
  int connectUpstream() const;
  void serve();

  std::optional<std::string> upstream_;
  double delay_;
  std::optional<int> chunks_;
  int wholeConnections_;
  int accepted_ = 0;  // serving thread only
  std::string address_;
  int listening_ = -1, wake_ = -1;
  std::vector<Link> links_;  // serving thread only, until it has ended
  std::thread thread_;
};

// An IBus daemon of the test's own, on its own socket, with its own
// configuration folders and session bus; its engines end with it.
class PrivateIBus {
 public:
  PrivateIBus();
  ~PrivateIBus();
  PrivateIBus(const PrivateIBus&) = delete;
  PrivateIBus& operator=(const PrivateIBus&) = delete;
  bool started() const { return pid_ > 0 && !session_.address().empty(); }
  // Where IBus listens ($IBUS_ADDRESS).
  const std::string& address() const { return address_; }
  const std::string& sessionAddress() const { return session_.address(); }
  // The daemon alone is killed (SIGKILL), as a crash would end it; its
  // clients see their connection close.
  void kill();
  // A new daemon on the same socket and folders; false when it did not start.
  bool restart();

 private:
  void spawn();

  SessionBus session_;
  std::filesystem::path folder_;
  std::string address_;
  int pid_ = 0;
};

// The CLIPBOARD as the user left it: owned by the test with some formats,
// served on a connection and thread of its own until another client takes it;
// or, `takesItBack`, a program that copies again each time it loses it.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, const std::map<std::string, std::string>& formats,
                 bool takesItBack = false);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool owned() const { return owned_; }

 private:
  void answer(const XSelectionRequestEvent& request);

  std::shared_ptr<linux_backend::X11Connection> x_;
  Atom clipboard_ = 0, targets_ = 0;
  std::map<Atom, std::string> formats_;
  Window window_ = 0;
  bool owned_ = false;
  std::unique_ptr<XEventThread> serving_;
};

// What the CLIPBOARD's owner hands out now in a format (another program's
// view, on a connection of its own; blocks up to 2 s): none without an owner,
// the format or an answer.
std::optional<std::string> clipboardData(const std::string& display, const char* format);
// The same, asked by a window of the client `x` (which is then busy: not the
// main thread's connection while Qt must answer).
std::optional<std::string> clipboardData(linux_backend::X11Connection& x, const char* format,
                                         unsigned long time = 0);
// The formats the clipboard's owner lists for a window of the client `x`
// (its TARGETS), by name; none without an answer.
std::optional<std::vector<std::string>> clipboardFormats(linux_backend::X11Connection& x);

// A clipboard history as desktops run them: reads every new clipboard at once
// (XFixes tells it of each new owner) and keeps what it read. With
// `managesClipboard` it is the desktop's clipboard manager too: a program
// that ends hands it its clipboard (SAVE_TARGETS), and it then owns the
// clipboard with that text once the program is gone.
class ClipboardKeeper {
 public:
  ClipboardKeeper(const std::string& display, bool managesClipboard);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // False when the display has no XFixes or another manager runs.
  bool running() const { return running_; }
  // The texts it read, oldest first.
  std::vector<std::string> reads() const;
  // How many programs handed it their clipboard.
  int handOvers() const { return handOvers_; }

 private:
  void handle(XEvent& event);
  void answer(const XSelectionRequestEvent& request);

  std::shared_ptr<linux_backend::X11Connection> x_;
  Atom clipboard_ = 0, manager_ = 0, saveTargets_ = 0, targets_ = 0, utf8_ = 0, readProperty_ = 0, saveProperty_ = 0;
  int fixesEvent_ = 0;
  Window window_ = 0;
  bool running_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> reads_;
  std::optional<XSelectionRequestEvent> saving_;
  std::optional<std::string> saved_;
  std::atomic<int> handOvers_{0};
  std::unique_ptr<XEventThread> serving_;
};

// The test display's keyboard layout (an XKB layout name such as "de"), set
// with setxkbmap while the object lives, "us" again after it.
class KeyboardLayout {
 public:
  explicit KeyboardLayout(const std::string& layout) { ok_ = change(layout); }
  ~KeyboardLayout() { change("us"); }
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;
  // False when setxkbmap failed or took longer than 10 s.
  bool ok() const { return ok_; }
  // Another layout, as a user switches while programs run.
  bool change(const std::string& layout);

 private:
  bool ok_ = false;
};

}  // namespace vk::testsupport
