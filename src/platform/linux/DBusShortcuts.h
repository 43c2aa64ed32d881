#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/MainQueue.h"
#include "platform/Shortcuts.h"
#include "platform/linux/SessionBus.h"

namespace vk::linux_backend {

// The system shortcut as one D-Bus method on the session bus, which the
// desktop's keyboard settings can bind to a key (for example with
// `gdbus call --session --dest com.vantrelkesto.VantrelKesto --object-path
// /com/vantrelkesto/VantrelKesto --method com.vantrelkesto.VantrelKesto.StartDictation`).
// A run answers with an empty reply, or with the error
// "com.vantrelkesto.VantrelKesto.Error.Failed" carrying the message for the
// user. The bus is served on a thread of its own; runs reach the handler on
// the main queue.
class DBusShortcuts : public Shortcuts {
 public:
  static constexpr const char* serviceName = "com.vantrelkesto.VantrelKesto";
  static constexpr const char* objectPath = "/com/vantrelkesto/VantrelKesto";
  static constexpr const char* interfaceName = "com.vantrelkesto.VantrelKesto";
  static constexpr const char* methodName = "StartDictation";
  static constexpr const char* failureErrorName = "com.vantrelkesto.VantrelKesto.Error.Failed";

  // None when there is no session bus or another process holds the name.
  // `busAddress` replaces $DBUS_SESSION_BUS_ADDRESS.
  static std::shared_ptr<DBusShortcuts> create(std::shared_ptr<MainQueue> main,
                                               const std::optional<std::string>& busAddress = std::nullopt);
  // On a connection that already holds `serviceName`.
  static std::shared_ptr<DBusShortcuts> create(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus);
  ~DBusShortcuts() override;

  void provide(const AppShortcut& shortcut, RunHandler run) override;
  // The method has no parameters for the desktop to read again.
  void updateParameters() override {}

 private:
  struct BusSide;
  struct Handler;
  DBusShortcuts(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus, std::shared_ptr<BusSide> busSide,
                std::shared_ptr<Handler> handler);

  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<SessionBus> bus_;
  std::shared_ptr<BusSide> busSide_;
};

}  // namespace vk::linux_backend
