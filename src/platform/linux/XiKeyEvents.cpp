#include "platform/linux/XiKeyEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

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

}  // namespace

// Reads the raw events on its own connection and thread, keeps each
// keyboard's held keys, and hands finished events to `sink`.
class XiKeyEvents::Reader {
 public:
  using Sink = std::function<void(KeyEventType, const KeyEvent&)>;
  using RolesSink = std::function<void(const ModifierKeys&)>;

  static std::unique_ptr<Reader> start(const std::string& displayName, std::shared_ptr<SyntheticKeyLedger> ledger,
                                       std::atomic<uint64_t>& userInput, Sink sink, RolesSink rolesSink) {
    auto connection = X11Connection::open(displayName);
    if (!connection) return nullptr;
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(connection->display(), "XInputExtension", &opcode, &firstEvent, &firstError)) return nullptr;
    int major = 2, minor = 0;
    if (XIQueryVersion(connection->display(), &major, &minor) != x11::success) return nullptr;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    std::unique_ptr<Reader> reader(new Reader(std::move(connection), opcode, wake, std::move(ledger), userInput,
                                              std::move(sink), std::move(rolesSink)));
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
  Reader(std::shared_ptr<X11Connection> connection, int opcode, int wake, std::shared_ptr<SyntheticKeyLedger> ledger,
         std::atomic<uint64_t>& userInput, Sink sink, RolesSink rolesSink)
      : connection_(std::move(connection)),
        opcode_(opcode),
        wake_(wake),
        ledger_(std::move(ledger)),
        userInput_(userInput),
        sink_(std::move(sink)),
        rolesSink_(std::move(rolesSink)) {
    Display* display = connection_->display();
    roles_ = readModifierKeys(display);
    findSyntheticDevices();
    selectRawKeys(display, connection_->root());
  }

  void run() {
    Display* display = connection_->display();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_) {
      while (XPending(display) > 0 && !stopping_) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      if (stopping_) break;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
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
    if (press != wasDown) ++userInput_;
    const ModifierKey role = roles_[keycode];
    if (role == ModifierKey::none) {
      if (press) sink_(KeyEventType::keyDown, KeyEvent{virtualKeyOf(keycode), flags(source, keycode)});
      return;
    }
    if (press && wasDown) return;  // auto-repeat of a held modifier
    sink_(KeyEventType::flagsChanged, KeyEvent{virtualKeyForModifier(role), flags(source, keycode)});
  }

  // The wheel (buttons 4 to 7) scrolls without touching a caret. We never
  // click, so every other press is the user's.
  void button(int number) {
    if (number < 1 || number > 0xFF || (number >= 4 && number <= 7)) return;
    ++userInput_;
    KeycodeSet down;
    for (const auto& [device, keys] : held_) down |= keys;
    sink_(KeyEventType::pointerButtonDown, KeyEvent{static_cast<uint16_t>(number), modifierFlags(down, roles_)});
  }

  // Every keyboard's modifiers, with the event's own key as its keyboard has it.
  uint64_t flags(int source, unsigned keycode) const {
    KeycodeSet down;
    for (const auto& [device, keys] : held_) down |= keys;
    down[keycode] = held_.at(source)[keycode];
    return modifierFlags(down, roles_);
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
  const int opcode_;
  const int wake_;
  std::shared_ptr<SyntheticKeyLedger> ledger_;
  std::atomic<uint64_t>& userInput_;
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
      displayName, std::move(ledger), events->userInput_,
      [main, weak](KeyEventType type, const KeyEvent& event) {
        main->async([weak, type, event] {
          if (auto self = weak.lock()) self->deliver(type, event);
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

void XiKeyEvents::deliver(KeyEventType type, const KeyEvent& event) {
  subject(type).send(event);
}

}  // namespace vk::linux_backend
