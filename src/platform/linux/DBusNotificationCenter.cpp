#include "platform/linux/DBusNotificationCenter.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <vector>

namespace vk::linux_backend {

// What lives with the connection: our object, the matches, and who owns the
// names we listen to. Touched only on the bus thread.
struct DBusNotificationCenter::BusSide {
  static constexpr const char* busName = "org.freedesktop.DBus";

  std::unique_ptr<sdbus::IObject> object;
  sdbus::Slot postedMatch;
  std::map<std::string, sdbus::Slot> ownerMatches;
  std::map<std::string, std::string> owners;  // well-known name -> unique name
  std::set<std::string> unknown;              // names the bus has not told us about yet
  std::function<void(const std::string&)> report;

  void follow(sdbus::IConnection& connection, const std::string& name) {
    if (ownerMatches.count(name)) return;
    // Listen for changes first, then ask: a change in between arrives after the answer.
    ownerMatches[name] = connection.addMatch(
        std::string("type='signal',sender='") + busName +
            "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'",
        [this](sdbus::Message& message) { ownerChanged(message); });
    ask(connection, name);
  }

  // The owner of a name, as far as we know it; none when nobody owns it or
  // the bus has not said.
  const std::string* ownerOf(sdbus::IConnection& connection, const std::string& name) {
    // The bus did not answer when we first asked: ask again rather than guess.
    if (unknown.count(name)) ask(connection, name);
    auto owner = owners.find(name);
    return owner == owners.end() ? nullptr : &owner->second;
  }

 private:
  void ask(sdbus::IConnection& connection, const std::string& name) {
    try {
      auto bus = sdbus::createProxy(connection, busName, "/org/freedesktop/DBus");
      std::string owner;
      bus->callMethod("GetNameOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(std::chrono::milliseconds(nameOwnerTimeoutMilliseconds))
          .withArguments(name)
          .storeResultsTo(owner);
      owners[name] = owner;
      unknown.erase(name);
    } catch (const sdbus::Error& error) {
      owners.erase(name);
      if (error.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        unknown.erase(name);  // nobody owns it yet
      } else {
        unknown.insert(name);
      }
    }
  }

  void ownerChanged(sdbus::Message& message) {
    // The bus daemon alone knows who owns a name: anyone else may send us
    // this signal directly, to speak in another program's place.
    if (message.getSender() != busName) {
      if (report) report("NotificationCenter: refused an owner change from " + message.getSender());
      return;
    }
    std::string changed, oldOwner, newOwner;
    try {
      message >> changed >> oldOwner >> newOwner;
    } catch (const sdbus::Error&) {
      return;
    }
    unknown.erase(changed);
    if (newOwner.empty()) {
      owners.erase(changed);
    } else {
      owners[changed] = newOwner;
    }
  }
};

// Who observes what, and where refusals are reported; any thread.
struct DBusNotificationCenter::Registry {
  struct Observer {
    std::string name, from;
    std::shared_ptr<Handler> handler;
  };
  std::weak_ptr<MainQueue> main;
  std::mutex mutex;
  std::map<uint64_t, Observer> observers;  // guarded by mutex
  uint64_t nextObserver = 1;               // guarded by mutex
  Reporter reporter;                       // guarded by mutex

  void report(const std::string& line) {
    Reporter r;
    {
      std::lock_guard lock(mutex);
      r = reporter;
    }
    if (r) r(line);
  }

  // On the bus thread: one signal that arrived.
  void received(BusSide& side, sdbus::IConnection& connection, const std::string& sender, const std::string& name,
                const std::string& body) {
    std::vector<std::pair<std::string, std::weak_ptr<Handler>>> listening;  // whose word, for whom
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, observer] : observers)
        if (observer.name == name) listening.emplace_back(observer.from, observer.handler);
    }
    // Outside the lock: finding out who owns a name may take a question to the bus.
    std::vector<std::weak_ptr<Handler>> handlers;
    std::string expected;
    for (const auto& [from, handler] : listening) {
      const std::string* owner = side.ownerOf(connection, from);
      if (!owner || *owner != sender) {
        expected = from;
        continue;
      }
      handlers.push_back(handler);
    }
    if (handlers.empty()) {
      // Someone else speaking in the other side's place is worth a line.
      if (!expected.empty()) report("NotificationCenter: refused " + name + " from " + sender + ": not the owner of " + expected);
      return;
    }
    std::string why;
    auto payload = name.size() <= maxNotificationNameBytes ? decodeNotificationPayload(body, &why) : std::nullopt;
    if (!payload) {
      report("NotificationCenter: refused " + name.substr(0, maxNotificationNameBytes) + " from " + sender + ": " +
             (why.empty() ? "name too long" : why));
      return;
    }
    auto queue = main.lock();
    if (!queue) return;
    queue->async([handlers = std::move(handlers), notification = Notification{name, std::move(*payload), sender}] {
      for (const auto& weak : handlers) {
        // An observation stopped meanwhile hears nothing more.
        if (auto handler = weak.lock()) (*handler)(notification);
      }
    });
  }
};

std::shared_ptr<DBusNotificationCenter> DBusNotificationCenter::create(std::shared_ptr<MainQueue> main,
                                                                       std::shared_ptr<SessionBus> bus) {
  std::shared_ptr<DBusNotificationCenter> center(new DBusNotificationCenter(std::move(main), std::move(bus)));
  bool ready = false;
  center->bus_->sync([&](sdbus::IConnection& connection) {
    auto& side = *center->busSide_;
    side.report = [registry = center->registry_](const std::string& line) { registry->report(line); };
    try {
      side.object = sdbus::createObject(connection, objectPath);
      side.object->registerSignal(signalName).onInterface(interfaceName).withParameters<std::string, std::string>();
      side.object->finishRegistration();
      side.postedMatch = connection.addMatch(
          std::string("type='signal',interface='") + interfaceName + "',member='" + signalName + "'",
          [registry = center->registry_, raw = &side, bus = &connection](sdbus::Message& message) {
            std::string name, body;
            try {
              message >> name >> body;
            } catch (const sdbus::Error&) {
              registry->report("NotificationCenter: refused a malformed signal from " + message.getSender());
              return;
            }
            registry->received(*raw, *bus, message.getSender(), name, body);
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
    : bus_(std::move(bus)), registry_(std::make_shared<Registry>()), busSide_(std::make_shared<BusSide>()) {
  registry_->main = main;
}

DBusNotificationCenter::~DBusNotificationCenter() {
  bus_->sync([side = std::move(busSide_)](sdbus::IConnection&) mutable { side.reset(); });
}

void DBusNotificationCenter::setReporter(Reporter reporter) {
  std::lock_guard lock(registry_->mutex);
  registry_->reporter = std::move(reporter);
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
    std::lock_guard lock(registry_->mutex);
    id = registry_->nextObserver++;
    registry_->observers[id] = {name, from, std::make_shared<Handler>(std::move(handler))};
  }
  // Who owns the name is known before the first signal is judged.
  bus_->sync([side = busSide_, from](sdbus::IConnection& connection) { side->follow(connection, from); });
  std::weak_ptr<Registry> weak = registry_;
  return NotificationObservation([weak, id] {
    if (auto registry = weak.lock()) {
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(registry->mutex);
        auto found = registry->observers.find(id);
        if (found == registry->observers.end()) return;
        handler = std::move(found->second.handler);
        registry->observers.erase(found);
      }
      // Dropped here, on the caller's thread, outside the lock.
    }
  });
}

}  // namespace vk::linux_backend
