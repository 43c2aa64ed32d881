#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace vk::sim {

class SimNotificationCenter;

// The login session's bus in one process: each program is a connection with a
// unique name, may own well-known names, and receives what it observes on its
// own main queue. Who may speak for a name is decided when the bus routes a
// post, as the real bus does.
class SimNotificationBus : public std::enable_shared_from_this<SimNotificationBus> {
 public:
  static std::shared_ptr<SimNotificationBus> create() { return std::shared_ptr<SimNotificationBus>(new SimNotificationBus()); }

  // A new program on the bus; its notifications reach observers on `queue`.
  std::shared_ptr<SimNotificationCenter> connect(std::shared_ptr<MainQueue> queue);
  // The connection that owns a well-known name, if any.
  std::optional<std::string> owner(const std::string& wellKnownName) const;

  struct Posted {
    std::string name;
    NotificationPayload payload;
    std::string sender;
  };
  // Everything posted, in order.
  std::vector<Posted> posted;
  // The names of `posted`, in order, optionally only those starting with `prefix`.
  std::vector<std::string> postedNames(const std::string& prefix = "") const;

 private:
  friend class SimNotificationCenter;
  SimNotificationBus() = default;
  struct Observer {
    std::weak_ptr<SimNotificationCenter> connection;
    std::string name, from;
    std::shared_ptr<NotificationCenter::Handler> handler;
  };
  void route(const std::string& sender, const std::string& name, const NotificationPayload& payload);

  uint64_t nextConnection_ = 1;
  uint64_t nextObserver_ = 1;
  std::map<std::string, std::string> owners_;  // well-known name -> unique name
  std::map<uint64_t, Observer> observers_;
};

// One program's connection to the simulated bus.
class SimNotificationCenter : public NotificationCenter, public std::enable_shared_from_this<SimNotificationCenter> {
 public:
  ~SimNotificationCenter() override;
  void post(const std::string& name, const NotificationPayload& payload) override;
  NotificationObservation observe(const std::string& name, const std::string& from, Handler handler) override;

  const std::string& uniqueName() const { return uniqueName_; }
  // False when another connection owns the name.
  bool requestName(const std::string& wellKnownName);
  void releaseName(const std::string& wellKnownName);
  size_t observationCount() const;

 private:
  friend class SimNotificationBus;
  SimNotificationCenter(std::shared_ptr<SimNotificationBus> bus, std::shared_ptr<MainQueue> queue, std::string name)
      : bus_(std::move(bus)), queue_(std::move(queue)), uniqueName_(std::move(name)) {}

  std::shared_ptr<SimNotificationBus> bus_;
  std::shared_ptr<MainQueue> queue_;
  std::string uniqueName_;
  std::set<uint64_t> observations_;
};

}  // namespace vk::sim
