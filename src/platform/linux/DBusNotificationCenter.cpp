#include "platform/linux/DBusNotificationCenter.h"

#include <chrono>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <vector>

namespace vk::linux_backend {

// What lives with the connection: our object, the matches, and who owns the
// names we listen to. Touched only on the bus thread.
struct DBusNotificationCenter::BusSide {
  std::unique_ptr<sdbus::IObject> object;
  sdbus::Slot postedMatch;
  std::map<std::string, sdbus::Slot> ownerMatches;
  std::map<std::string, std::string> owners;  // well-known name -> unique name

  void follow(sdbus::IConnection& connection, const std::string& name) {
    if (ownerMatches.count(name)) return;
    // Listen for changes first, then ask: a change in between arrives after the answer.
    ownerMatches[name] = connection.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='" + name + "'",
        [this](sdbus::Message& message) {
          std::string changed, oldOwner, newOwner;
          try {
            message >> changed >> oldOwner >> newOwner;
          } catch (const sdbus::Error&) {
            return;
          }
          if (newOwner.empty()) {
            owners.erase(changed);
          } else {
            owners[changed] = newOwner;
          }
        });
    try {
      auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::string owner;
      bus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(std::chrono::milliseconds(nameOwnerTimeoutMilliseconds))
          .withArguments(name)
          .storeResultsTo(owner);
      owners[name] = owner;
    } catch (const sdbus::Error&) {
      owners.erase(name);  // nobody owns it yet
    }
  }
};

std::shared_ptr<DBusNotificationCenter> DBusNotificationCenter::create(std::shared_ptr<MainQueue> main,
                                                                       std::shared_ptr<SessionBus> bus) {
  std::shared_ptr<DBusNotificationCenter> center(new DBusNotificationCenter(std::move(main), std::move(bus)));
  std::weak_ptr<DBusNotificationCenter> weak = center;
  bool ready = false;
  center->bus_->sync([&](sdbus::IConnection& connection) {
    auto& side = *center->busSide_;
    try {
      side.object = sdbus::createObject(connection, objectPath);
      side.object->registerSignal(signalName).onInterface(interfaceName).withParameters<std::string, std::string>();
      side.object->finishRegistration();
      side.postedMatch = connection.addMatch(
          std::string("type='signal',interface='") + interfaceName + "',member='" + signalName + "'",
          [weak](sdbus::Message& message) {
            auto self = weak.lock();
            if (!self) return;
            std::string name, body;
            try {
              message >> name >> body;
            } catch (const sdbus::Error&) {
              self->report("NotificationCenter: refused a malformed signal from " + message.getSender());
              return;
            }
            self->received(message.getSender(), name, body);
          });
      ready = true;
    } catch (const sdbus::Error&) {
      side.object.reset();
    }
  });
  if (!ready) return nullptr;
  return center;
}

DBusNotificationCenter::DBusNotificationCenter(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus)
    : main_(std::move(main)), bus_(std::move(bus)), busSide_(std::make_shared<BusSide>()) {}

DBusNotificationCenter::~DBusNotificationCenter() {
  bus_->sync([side = std::move(busSide_)](sdbus::IConnection&) mutable { side.reset(); });
}

void DBusNotificationCenter::setReporter(Reporter reporter) {
  std::lock_guard lock(mutex_);
  reporter_ = std::move(reporter);
}

void DBusNotificationCenter::report(const std::string& line) {
  Reporter reporter;
  {
    std::lock_guard lock(mutex_);
    reporter = reporter_;
  }
  if (reporter) reporter(line);
}

void DBusNotificationCenter::post(const std::string& name, const NotificationPayload& payload) {
  bus_->post([side = busSide_, name, body = encodeNotificationPayload(payload)](sdbus::IConnection&) {
    if (side->object) side->object->emitSignal(signalName).onInterface(interfaceName).withArguments(name, body);
  });
}

NotificationObservation DBusNotificationCenter::observe(const std::string& name, const std::string& from,
                                                        Handler handler) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextObserver_++;
    observers_[id] = {name, from, std::make_shared<Handler>(std::move(handler))};
  }
  // Who owns the name is known before the first signal is judged.
  bus_->sync([side = busSide_, from](sdbus::IConnection& connection) { side->follow(connection, from); });
  std::weak_ptr<DBusNotificationCenter> weak = weak_from_this();
  return NotificationObservation([weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->observers_.erase(id);
    }
  });
}

void DBusNotificationCenter::received(const std::string& sender, const std::string& name, const std::string& body) {
  std::vector<std::weak_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) {
      if (observer.name != name) continue;
      auto owner = busSide_->owners.find(observer.from);
      if (owner == busSide_->owners.end() || owner->second != sender) continue;
      handlers.push_back(observer.handler);
    }
  }
  if (handlers.empty()) return;
  std::string why;
  auto payload = name.size() <= maxNotificationNameBytes ? decodeNotificationPayload(body, &why) : std::nullopt;
  if (!payload) {
    report("NotificationCenter: refused " + name.substr(0, maxNotificationNameBytes) + " from " + sender + ": " +
           (why.empty() ? "name too long" : why));
    return;
  }
  main_->async([handlers = std::move(handlers), notification = Notification{name, std::move(*payload), sender}] {
    for (const auto& weak : handlers) {
      // An observation stopped meanwhile hears nothing more.
      if (auto handler = weak.lock()) (*handler)(notification);
    }
  });
}

}  // namespace vk::linux_backend
