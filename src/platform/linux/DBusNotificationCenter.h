#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/linux/SessionBus.h"

namespace vk::linux_backend {

// Notifications as signals on the login session's bus: each post is the
// signal "Posted" of "com.vantrelkesto.Notification" with the notification's
// name and its payload as JSON text. What arrives is read on the bus thread,
// checked against the current owner of the name it must come from (followed
// through the bus's NameOwnerChanged), and handed to the main queue.
class DBusNotificationCenter : public NotificationCenter {
 public:
  static constexpr const char* objectPath = "/com/vantrelkesto/Notification";
  static constexpr const char* interfaceName = "com.vantrelkesto.Notification";
  static constexpr const char* signalName = "Posted";
  // How long the bus may take to say who owns a name.
  static constexpr int nameOwnerTimeoutMilliseconds = 500;

  using Reporter = std::function<void(const std::string& line)>;

  // None when the bus refused the object or the match.
  static std::shared_ptr<DBusNotificationCenter> create(std::shared_ptr<MainQueue> main,
                                                        std::shared_ptr<SessionBus> bus);
  ~DBusNotificationCenter() override;

  void post(const std::string& name, const NotificationPayload& payload) override;
  NotificationObservation observe(const std::string& name, const std::string& from, Handler handler) override;
  // Where refused notifications are reported (one line each); any thread.
  void setReporter(Reporter reporter);

  struct BusSide;
  struct Registry;

 private:
  DBusNotificationCenter(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus);

  std::shared_ptr<SessionBus> bus_;
  // Shared with the bus thread's match, so that thread never holds the
  // center itself and so never becomes its last owner.
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<BusSide> busSide_;
};

}  // namespace vk::linux_backend
