#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros collide with ordinary words elsewhere (gtest, Qt): every X
// header the backends use is included above, then the macros go.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose
#undef CursorShape
#undef Unsorted
#undef GrayScale
#undef Always
#undef Above
#undef Below
#undef FontChange

namespace vk::linux_backend::x11 {
// The values of the macros above that the backends use.
constexpr unsigned long noResource = 0L;
constexpr int yes = 1;
constexpr int no = 0;
constexpr int success = 0;
constexpr int keyPressEvent = 2;
constexpr int keyReleaseEvent = 3;
}  // namespace vk::linux_backend::x11

namespace vk::linux_backend {

// One connection to the X server, used from one thread only.
class X11Connection {
 public:
  // None when there is no display: `name` unset (and $DISPLAY unset) or refused.
  static std::shared_ptr<X11Connection> open(const std::optional<std::string>& name = std::nullopt);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // Interned once per connection.
  Atom atom(const char* name);
  // Empties the event queue of a connection nobody reads events on (the
  // server sends every client keymap changes), keeping the keymap current.
  void discardEvents();

  // A property of 32-bit items (CARDINAL, WINDOW, ATOM): none when it is absent,
  // of another type or the window is gone.
  std::optional<std::vector<unsigned long>> longsProperty(Window window, Atom property, Atom type);
  std::optional<unsigned long> longProperty(Window window, Atom property, Atom type);
  // A text property as valid UTF-8 (UTF8_STRING, or Latin-1 STRING converted).
  std::optional<std::string> textProperty(Window window, Atom property);
  // The raw bytes of an 8-bit property of any type.
  std::optional<std::string> bytesProperty(Window window, Atom property);

 private:
  explicit X11Connection(Display* display) : display_(display) {}

  Display* display_;
  std::map<std::string, Atom> atoms_;
};

// Keeps protocol errors of the requests made while it lives from reaching
// Xlib's default handler, which would end the process (a window that closes
// between two requests is an ordinary event on a desktop).
class X11ErrorTrap {
 public:
  // `waitForEarlier` off: only requests that wait for their reply are made
  // meanwhile (their error comes in its place), so no round trip of its own.
  explicit X11ErrorTrap(Display* display, bool waitForEarlier = true);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // Waits until the server has answered everything sent so far; true when any
  // request failed.
  bool failed();

 private:
  Display* display_;
  bool sync_;
  int errorsBefore_ = 0;
  int (*previous_)(Display*, XErrorEvent*);
};

// Holds the X server for this connection alone while it lives: no other
// client (the whole desktop) is answered meanwhile, so nothing that can wait
// goes on under it. A job-control stop (Ctrl+Z's SIGTSTP, SIGTTIN, SIGTTOU)
// that comes meanwhile, on any thread, waits until the server is let go.
class X11ServerGrab {
 public:
  explicit X11ServerGrab(Display* display);
  ~X11ServerGrab();
  X11ServerGrab(const X11ServerGrab&) = delete;
  X11ServerGrab& operator=(const X11ServerGrab&) = delete;

 private:
  Display* display_;
};

}  // namespace vk::linux_backend
