#include "platform/linux/X11Connection.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

std::atomic<int> trappedErrors{0};

int countError(Display*, XErrorEvent*) {
  ++trappedErrors;
  return 0;
}

// Frees what XGetWindowProperty hands out.
struct PropertyData {
  unsigned char* bytes = nullptr;
  Atom type = x11::noResource;
  int format = 0;
  unsigned long count = 0;
  ~PropertyData() {
    if (bytes) XFree(bytes);
  }
};

bool readProperty(Display* display, Window window, Atom property, Atom type, PropertyData& data) {
  if (window == x11::noResource || property == x11::noResource) return false;
  X11ErrorTrap trap(display);
  unsigned long remaining = 0;
  // 4 MB of 32-bit units is far more than any window property we read.
  int status = XGetWindowProperty(display, window, property, 0, 1L << 20, x11::no, type, &data.type, &data.format,
                                  &data.count, &remaining, &data.bytes);
  return !trap.failed() && status == x11::success && data.bytes != nullptr && data.type != x11::noResource;
}

}  // namespace

std::shared_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& name) {
  const char* displayName = name ? name->c_str() : std::getenv("DISPLAY");
  if (!displayName || !*displayName) return nullptr;
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() { XCloseDisplay(display_); }

Atom X11Connection::atom(const char* name) {
  auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  Atom value = XInternAtom(display_, name, x11::no);
  atoms_.emplace(name, value);
  return value;
}

void X11Connection::discardEvents() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

std::optional<std::vector<unsigned long>> X11Connection::longsProperty(Window window, Atom property, Atom type) {
  PropertyData data;
  if (!readProperty(display_, window, property, type, data) || data.format != 32 || data.type != type) {
    return std::nullopt;
  }
  // Xlib hands 32-bit items out as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data.bytes);
  return std::vector<unsigned long>(items, items + data.count);
}

std::optional<unsigned long> X11Connection::longProperty(Window window, Atom property, Atom type) {
  auto values = longsProperty(window, property, type);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<std::string> X11Connection::bytesProperty(Window window, Atom property) {
  PropertyData data;
  if (!readProperty(display_, window, property, AnyPropertyType, data) || data.format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.bytes), data.count);
}

std::optional<std::string> X11Connection::textProperty(Window window, Atom property) {
  PropertyData data;
  if (!readProperty(display_, window, property, AnyPropertyType, data) || data.format != 8) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.count);
  if (data.type == atom("UTF8_STRING")) return unicode::sanitizeUtf8(bytes);
  if (data.type == XA_STRING) {
    std::u32string latin1;
    for (char c : bytes) latin1 += static_cast<char32_t>(static_cast<unsigned char>(c));
    return unicode::fromUtf32(latin1);
  }
  // Compound text and other encodings: only their plain ASCII form is safe to take.
  if (unicode::isAscii(bytes)) return bytes;
  return std::nullopt;
}

X11ErrorTrap::X11ErrorTrap(Display* display, bool waitForEarlier) : display_(display), sync_(waitForEarlier) {
  if (sync_) XSync(display_, x11::no);
  errorsBefore_ = trappedErrors;
  previous_ = XSetErrorHandler(countError);
}

X11ErrorTrap::~X11ErrorTrap() {
  if (sync_) XSync(display_, x11::no);
  XSetErrorHandler(previous_);
}

bool X11ErrorTrap::failed() {
  if (sync_) XSync(display_, x11::no);
  return trappedErrors > errorsBefore_;
}

namespace {

// Job-control stops while the server is held. A stop has no way back to the
// server: every other client would wait until the program runs again.
enum GrabState : int { idle, grabbed, stopping };
std::atomic<int> grabState{idle};
std::atomic<int> deferredStop{0};
constexpr int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void onStopSignal(int signal);

void handleStopSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // Raised again from within, with the default action, to stop for real.
  action.sa_flags = SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// The stop the signal asks for, as its default action makes it, so that the
// shell sees the signal it sent; then ready for the next one.
void stopNow(int signal) {
  ::signal(signal, SIG_DFL);
  raise(signal);
  handleStopSignal(signal);
}

void onStopSignal(int signal) {
  const int savedErrno = errno;
  int expected = idle;
  if (grabState.compare_exchange_strong(expected, stopping)) {
    stopNow(signal);
    grabState = idle;
  } else if (expected == grabbed) {
    deferredStop = signal;
    // The grab may have ended while this was set, its end looking too soon:
    // whichever of the two takes the stop makes it, once.
    if (grabState.load() != grabbed && deferredStop.exchange(0)) onStopSignal(signal);
  } else {
    // A stop came again before the last one's handler ended (it ran again
    // in between): no grab begins while that one is under way.
    stopNow(signal);
  }
  errno = savedErrno;
}

// Only where the stop would be the default action: a program started with
// job-control signals ignored keeps them ignored.
void handleStopSignalsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : stopSignals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) handleStopSignal(signal);
    }
  });
}

}  // namespace

X11ServerGrab::X11ServerGrab(Display* display) : display_(display) {
  handleStopSignalsOnce();
  // A stop under way on another thread ends in a moment: the process stops.
  for (int expected = idle; !grabState.compare_exchange_weak(expected, grabbed); expected = idle) sched_yield();
  XGrabServer(display_);
}

X11ServerGrab::~X11ServerGrab() {
  XUngrabServer(display_);
  // Out of the program before any stop: the server lets go whatever follows.
  XFlush(display_);
  grabState = idle;
  if (int signal = deferredStop.exchange(0)) raise(signal);
}

}  // namespace vk::linux_backend
