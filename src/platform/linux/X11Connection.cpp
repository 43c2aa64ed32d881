#include "platform/linux/X11Connection.h"

#include <atomic>
#include <cstdlib>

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

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  XSync(display_, x11::no);
  errorsBefore_ = trappedErrors;
  previous_ = XSetErrorHandler(countError);
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, x11::no);
  XSetErrorHandler(previous_);
}

bool X11ErrorTrap::failed() {
  XSync(display_, x11::no);
  return trappedErrors > errorsBefore_;
}

}  // namespace vk::linux_backend
