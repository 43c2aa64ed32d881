#pragma once

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/X11Keys.h"

namespace vk::testsupport {

// A user who lets go of a key they hold through XTest (as xdotool, a VNC
// server or an on-screen keyboard hold keys) in the worst instant: while the
// program has lifted it to send a key of its own. On each release of the key
// that the user did not make, it holds the server and looks: a key still up
// is the program's lift under way, and the user's release goes in then. A key
// already down again leaves the user holding it, to try at the next lift. On
// a thread and an X connection of its own.
class ReleaseWhileLifted {
 public:
  ReleaseWhileLifted(const std::string& display, unsigned keycode)
      : x_(linux_backend::X11Connection::open(display)), keycode_(keycode) {
    if (!x_) return;
    Display* d = x_->display();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, x_->root(), &mask, 1);
    XSync(d, linux_backend::x11::no);
    thread_ = std::thread([this] { watch(); });
  }
  ~ReleaseWhileLifted() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ReleaseWhileLifted(const ReleaseWhileLifted&) = delete;
  ReleaseWhileLifted& operator=(const ReleaseWhileLifted&) = delete;

  bool watching() const { return thread_.joinable(); }
  // The user's release went in while the program had the key lifted.
  bool releasedWhileLifted() const { return released_; }
  // Lifts the program made while the user held the key.
  int liftsSeen() const { return lifts_; }

 private:
  void watch() {
    Display* d = x_->display();
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    while (!stopping_ && !released_) {
      if (XPending(d) == 0) {
        poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != GenericEvent || !XGetEventData(d, &event.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      const bool lift = event.xcookie.evtype == XI_RawKeyRelease && static_cast<unsigned>(raw->detail) == keycode_;
      XFreeEventData(d, &event.xcookie);
      if (!lift) continue;
      ++lifts_;
      XGrabServer(d);
      if (!linux_backend::keysDown(d)[keycode_]) {
        XTestFakeKeyEvent(d, keycode_, linux_backend::x11::no, CurrentTime);
        released_ = true;
      }
      XUngrabServer(d);
      XSync(d, linux_backend::x11::no);
    }
  }

  std::shared_ptr<linux_backend::X11Connection> x_;
  const unsigned keycode_;
  std::atomic<bool> stopping_{false}, released_{false};
  std::atomic<int> lifts_{0};
  std::thread thread_;
};

}  // namespace vk::testsupport
