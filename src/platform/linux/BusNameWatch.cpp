#include "platform/linux/BusNameWatch.h"

#include <sdbus-c++/sdbus-c++.h>

namespace vk::linux_backend {

Subscription watchNameOwner(const std::shared_ptr<SessionBus>& bus, const std::shared_ptr<MainQueue>& main,
                            const std::string& name, std::function<void(const std::string& owner)> changed) {
  using Handler = std::function<void(const std::string&)>;
  // The bus thread holds neither the handler nor the queue: it only ever
  // hands the news on.
  auto handler = std::make_shared<Handler>(std::move(changed));
  auto slot = std::make_shared<sdbus::Slot>();
  std::weak_ptr<MainQueue> weakMain = main;
  std::weak_ptr<Handler> weakHandler = handler;
  bus->sync([&](sdbus::IConnection& connection) {
    try {
      *slot = connection.addMatch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='" + name + "'",
          [weakMain, weakHandler, name](sdbus::Message& message) {
            // Only the bus daemon knows who owns a name; anyone may send us this signal directly.
            if (message.getSender() != "org.freedesktop.DBus") return;
            std::string changedName, oldOwner, newOwner;
            try {
              message >> changedName >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
              return;
            }
            if (changedName != name) return;
            if (auto queue = weakMain.lock()) {
              queue->async([weakHandler, newOwner] {
                if (auto h = weakHandler.lock()) (*h)(newOwner);
              });
            }
          });
    } catch (const sdbus::Error&) {
      slot->reset();
    }
  });
  if (!*slot) return Subscription();
  return Subscription([bus, slot, handler]() mutable {
    handler.reset();
    // The match belongs to the connection, which only its thread touches.
    bus->sync([slot](sdbus::IConnection&) { slot->reset(); });
  });
}

}  // namespace vk::linux_backend
