#include "platform/linux/XiKeyEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/linux/XcbReplies.h"

namespace vk::linux_backend {

namespace {

void selectRawKeys(Display* display, Window root) {
  unsigned char keyBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(keyBits, XI_RawKeyPress);
  XISetMask(keyBits, XI_RawKeyRelease);
  // Clicks too: they move a caret the way keys do.
  XISetMask(keyBits, XI_RawButtonPress);
  unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchyBits, XI_HierarchyChanged);
  XIEventMask masks[2] = {
      {XIAllMasterDevices, sizeof keyBits, keyBits},
      {XIAllDevices, sizeof hierarchyBits, hierarchyBits},
  };
  XISelectEvents(display, root, masks, 2);
  // Once this returns, no key can slip past the monitor.
  XSync(display, x11::no);
}

// The application window a click landed in, asked of the X server right after
// the click, on an XCB connection of the reader's own: a window that closes
// between two questions is an error answer there (freed unseen), never a call
// into Xlib's process-wide error handler, which the main thread may be
// changing meanwhile. The raw event says nothing of where the pointer was, so
// the pointer is looked up a moment after the press; it rarely moves far in
// between.
class ClickWindows {
 public:
  explicit ClickWindows(const std::string& displayName) {
    int screen = 0;
    connection_ = xcb_connect(displayName.c_str(), &screen);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && screens.rem > 0; ++i) xcb_screen_next(&screens);
    const xcb_atom_t wmState = internedAtom(connection_, "WM_STATE");
    if (screens.rem > 0 && wmState != XCB_ATOM_NONE) {
      root_ = screens.data->root;
      wmState_ = wmState;
    }
  }
  ~ClickWindows() { xcb_disconnect(connection_); }
  ClickWindows(const ClickWindows&) = delete;
  ClickWindows& operator=(const ClickWindows&) = delete;

  // Nobody asked for events here, but every client gets the keyboard's
  // mapping changes (our typing makes one for each character): they are
  // dropped as they come, or the server would keep them for us.
  int fd() const { return xcb_get_file_descriptor(connection_); }
  void dropEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  // The application's top-level window under the pointer: the first window
  // from the root down that carries WM_STATE (a window manager's client), or,
  // with no window manager, the root's child there. `noWindow` on the root
  // and on a frame (its client lies elsewhere than under the pointer). None
  // where it cannot be told which application has it: a window nobody
  // manages (a menu or pop-up, perhaps the target's own), a top-level window
  // whose focus sits on a window inside it (the desktop names that inner
  // window as the active one), or an X error.
  std::optional<uint64_t> underPointer() {
    auto window = lookUp();
    dropEvents();
    return window;
  }

 private:
  static constexpr int maxDepth = 32;
  static constexpr size_t maxExamined = 64;

  std::optional<uint64_t> lookUp() {
    if (root_ == XCB_NONE) return std::nullopt;
    xcb_window_t parent = root_, topLevel = XCB_NONE, client = XCB_NONE;
    for (int depth = 0; depth < maxDepth && client == XCB_NONE; ++depth) {
      auto pointer = owned(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, parent), nullptr));
      if (!pointer) return std::nullopt;
      // On another screen: no window of this one.
      if (!pointer->same_screen) return KeyEvent::noWindow;
      if (pointer->child == XCB_NONE) break;
      if (depth == 0) topLevel = pointer->child;
      auto managed = carriesWmState(pointer->child);
      if (!managed) return std::nullopt;
      if (*managed) client = pointer->child;
      parent = pointer->child;
    }
    if (topLevel == XCB_NONE) return KeyEvent::noWindow;
    if (client == XCB_NONE) {
      auto frame = holdsClient(topLevel);
      if (!frame) return std::nullopt;
      if (*frame) return KeyEvent::noWindow;
      // Without a window manager the root's children are the applications'
      // windows, pop-ups (override-redirect) aside; with one, a window it
      // does not manage is its own or a pop-up.
      auto attributes = owned(
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, topLevel), nullptr));
      auto managing = windowManagerRuns();
      if (!attributes || !managing || attributes->override_redirect || *managing) return std::nullopt;
      client = topLevel;
    }
    auto focusInside = focusIsInside(client);
    if (!focusInside || *focusInside) return std::nullopt;
    return client;
  }

  // Whether `window` carries WM_STATE; none when it has closed.
  std::optional<bool> carriesWmState(xcb_window_t window) {
    auto property = owned(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    if (!property) return std::nullopt;
    return property->type != XCB_NONE;
  }

  // A frame: a window manager's window with its client a few levels down.
  std::optional<bool> holdsClient(xcb_window_t frame) {
    std::vector<xcb_window_t> level{frame};
    size_t examined = 0;
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t window : level) {
        auto tree = owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree) return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count && examined < maxExamined; ++i, ++examined) {
          auto managed = carriesWmState(children[i]);
          if (!managed) return std::nullopt;
          if (*managed) return true;
          next.push_back(children[i]);
        }
      }
      level = std::move(next);
    }
    return false;
  }

  // A window manager is the one client that redirects the root's children.
  std::optional<bool> windowManagerRuns() {
    auto root =
        owned(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr));
    if (!root) return std::nullopt;
    return (root->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT) != 0;
  }

  // Whether the keyboard focus is on a window inside `window` (not on it).
  std::optional<bool> focusIsInside(xcb_window_t window) {
    auto focus = owned(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (!focus) return std::nullopt;
    xcb_window_t inner = focus->focus;
    // None and PointerRoot are no window.
    if (inner == XCB_NONE || inner == XCB_INPUT_FOCUS_POINTER_ROOT || inner == window) return false;
    for (int depth = 0; depth < maxDepth && inner != root_ && inner != XCB_NONE; ++depth) {
      auto tree = owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, inner), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == window) return true;
      inner = tree->parent;
    }
    return false;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t wmState_ = XCB_NONE;
};

}  // namespace

// Reads the raw events on its own connection and thread, keeps each
// keyboard's held keys, and hands finished events to `sink` with the user
// input count as of each; a counted event that is no event of a monitor's
// (a key let go) goes with none, so that the count handed on keeps up.
class XiKeyEvents::Reader {
 public:
  using Sink = std::function<void(std::optional<KeyEventType>, const KeyEvent&, uint64_t counted)>;
  using RolesSink = std::function<void(const ModifierKeys&)>;

  static std::unique_ptr<Reader> start(const std::string& displayName, std::shared_ptr<SyntheticKeyLedger> ledger,
                                       std::atomic<uint64_t>& userInput, std::atomic<uint64_t>& pasteKeys, Sink sink,
                                       RolesSink rolesSink) {
    auto connection = X11Connection::open(displayName);
    if (!connection) return nullptr;
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(connection->display(), "XInputExtension", &opcode, &firstEvent, &firstError)) return nullptr;
    int major = 2, minor = 0;
    if (XIQueryVersion(connection->display(), &major, &minor) != x11::success) return nullptr;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    std::unique_ptr<Reader> reader(new Reader(std::move(connection), displayName, opcode, wake, std::move(ledger),
                                              userInput, pasteKeys, std::move(sink), std::move(rolesSink)));
    reader->thread_ = std::thread([raw = reader.get()] { raw->run(); });
    return reader;
  }

  ~Reader() {
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
  }

 private:
  Reader(std::shared_ptr<X11Connection> connection, const std::string& displayName, int opcode, int wake,
         std::shared_ptr<SyntheticKeyLedger> ledger, std::atomic<uint64_t>& userInput, std::atomic<uint64_t>& pasteKeys,
         Sink sink, RolesSink rolesSink)
      : connection_(std::move(connection)),
        clickWindows_(displayName),
        opcode_(opcode),
        wake_(wake),
        ledger_(std::move(ledger)),
        userInput_(userInput),
        pasteKeys_(pasteKeys),
        sink_(std::move(sink)),
        rolesSink_(std::move(rolesSink)) {
    Display* display = connection_->display();
    roles_ = readModifierKeys(display);
    findSyntheticDevices();
    selectRawKeys(display, connection_->root());
  }

  void run() {
    Display* display = connection_->display();
    pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}, {clickWindows_.fd(), POLLIN, 0}};
    while (!stopping_) {
      while (XPending(display) > 0 && !stopping_) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (stopping_) break;
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
      if (fds[2].revents & POLLIN) clickWindows_.dropEvents();
    }
  }

  void handle(XEvent& event) {
    Display* display = connection_->display();
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      // Our own typing remaps a spare key for every character: only a change
      // of the modifiers is news.
      auto roles = readModifierKeys(display);
      if (roles != roles_) {
        roles_ = roles;
        rolesSink_(roles_);
      }
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
    if (!XGetEventData(display, &event.xcookie)) return;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        key(raw->sourceid, static_cast<unsigned>(raw->detail), event.xcookie.evtype == XI_RawKeyPress);
        break;
      }
      case XI_RawButtonPress: {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        button(raw->detail);
        break;
      }
      case XI_HierarchyChanged:
        findSyntheticDevices();
        break;
      default:
        break;
    }
    XFreeEventData(display, &event.xcookie);
  }

  void key(int source, unsigned keycode, bool press) {
    if (keycode >= 256) return;
    if (syntheticDevices_.count(source) && ledger_->consume(keycode, press)) return;
    KeycodeSet& held = held_[source];
    const bool wasDown = held[keycode];
    held[keycode] = press;
    const uint64_t counted = press != wasDown ? ++userInput_ : userInput_.load();
    const ModifierKey role = roles_[keycode];
    if (role == ModifierKey::none) {
      if (press) {
        const uint64_t modifiers = flags(source, keycode);
        // Counted here, ahead of the handlers: a request for the clipboard
        // that the paste makes may reach the main thread before they run.
        if (isPasteKey(keycode, modifiers)) ++pasteKeys_;
        sink_(KeyEventType::keyDown, KeyEvent{virtualKeyOf(keycode), modifiers, std::nullopt}, counted);
      } else {
        sink_(std::nullopt, KeyEvent{}, counted);
      }
      return;
    }
    if (press && wasDown) return;  // auto-repeat of a held modifier
    sink_(KeyEventType::flagsChanged, KeyEvent{virtualKeyForModifier(role), flags(source, keycode), std::nullopt},
          counted);
  }

  // The wheel (buttons 4 to 7) scrolls without touching a caret. We never
  // click, so every other press is the user's. Counted before the window is
  // looked up: the count tells at once that the user did something.
  void button(int number) {
    if (number < 1 || number > 0xFF || (number >= 4 && number <= 7)) return;
    const uint64_t counted = ++userInput_;
    KeycodeSet down;
    for (const auto& [device, keys] : held_) down |= keys;
    sink_(KeyEventType::pointerButtonDown,
          KeyEvent{static_cast<uint16_t>(number), modifierFlags(down, roles_), clickWindows_.underPointer()}, counted);
  }

  // Every keyboard's modifiers, with the event's own key as its keyboard has it.
  uint64_t flags(int source, unsigned keycode) const {
    KeycodeSet down;
    for (const auto& [device, keys] : held_) down |= keys;
    down[keycode] = held_.at(source)[keycode];
    return modifierFlags(down, roles_);
  }

  // Control with V (Shift too, as terminals have it), or Shift with Insert.
  bool isPasteKey(unsigned keycode, uint64_t modifiers) const {
    // With Alt, the keys mean something else.
    if (modifiers & keyFlag::option) return false;
    const KeySym keysym = XkbKeycodeToKeysym(connection_->display(), static_cast<KeyCode>(keycode), 0, 0);
    return (keysym == XK_v && (modifiers & keyFlag::command)) || (keysym == XK_Insert && (modifiers & keyFlag::shift));
  }

  uint16_t virtualKeyOf(unsigned keycode) const {
    return virtualKeyForKeysym(XkbKeycodeToKeysym(connection_->display(), static_cast<KeyCode>(keycode), 0, 0));
  }

  // The XTest keyboards: where our own synthetic keys come from.
  void findSyntheticDevices() {
    syntheticDevices_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(connection_->display(), XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XISlaveKeyboard && devices[i].name && std::strstr(devices[i].name, "XTEST")) {
        syntheticDevices_.insert(devices[i].deviceid);
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  std::shared_ptr<X11Connection> connection_;
  ClickWindows clickWindows_;
  const int opcode_;
  const int wake_;
  std::shared_ptr<SyntheticKeyLedger> ledger_;
  std::atomic<uint64_t>& userInput_;
  std::atomic<uint64_t>& pasteKeys_;
  Sink sink_;
  RolesSink rolesSink_;
  ModifierKeys roles_{};
  std::map<int, KeycodeSet> held_;
  std::set<int> syntheticDevices_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::shared_ptr<XiKeyEvents> XiKeyEvents::create(const std::string& displayName, std::shared_ptr<MainQueue> main,
                                                 std::shared_ptr<SyntheticKeyLedger> ledger) {
  auto query = X11Connection::open(displayName);
  if (!query) return nullptr;
  std::shared_ptr<XiKeyEvents> events(new XiKeyEvents(main, std::move(query)));
  std::weak_ptr<XiKeyEvents> weak = events;
  events->reader_ = Reader::start(
      displayName, std::move(ledger), events->userInput_, events->pasteKeys_,
      [main, weak](std::optional<KeyEventType> type, const KeyEvent& event, uint64_t counted) {
        main->async([weak, type, event, counted] {
          if (auto self = weak.lock()) self->deliver(type, event, counted);
        });
      },
      [main, weak](const ModifierKeys& roles) {
        main->async([weak, roles] {
          if (auto self = weak.lock()) self->roles_ = roles;
        });
      });
  if (!events->reader_) return nullptr;
  return events;
}

XiKeyEvents::XiKeyEvents(std::shared_ptr<MainQueue> main, std::shared_ptr<X11Connection> query)
    : main_(std::move(main)), query_(std::move(query)), roles_(readModifierKeys(query_->display())) {}

XiKeyEvents::~XiKeyEvents() = default;

Subject<KeyEvent>& XiKeyEvents::subject(KeyEventType type) {
  switch (type) {
    case KeyEventType::flagsChanged: return flagsChanged_;
    case KeyEventType::keyDown: return keyDown_;
    case KeyEventType::pointerButtonDown: break;
  }
  return pointerButtonDown_;
}

Subscription XiKeyEvents::addGlobalMonitor(KeyEventType type, Handler handler) {
  return subject(type).subscribe(std::move(handler));
}

Subscription XiKeyEvents::addLocalMonitor(KeyEventType, Handler) { return Subscription(); }

uint64_t XiKeyEvents::currentModifierFlags() const { return modifierFlags(keysDown(query_->display()), roles_); }

void XiKeyEvents::deliver(std::optional<KeyEventType> type, const KeyEvent& event, uint64_t counted) {
  if (type) subject(*type).send(event);
  // A handler that turns the main loop has had later events handed on meanwhile.
  handled_ = std::max(handled_, counted);
}

}  // namespace vk::linux_backend
