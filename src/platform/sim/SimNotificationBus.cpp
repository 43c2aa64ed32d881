/*
 * A post passes from a connection to the bus, which logs it, matches it against the observers and
 * queues each match on the observing connection's main queue. The tables of name owners and
 * observers live in the bus and are shared by its connections. Connections hold the bus strongly
 * and the bus holds them weakly, so there is no cycle and a dying connection can still clear its
 * entries.
 */
#include "platform/sim/SimNotificationBus.h"

namespace vk::sim {

std::shared_ptr<SimNotificationCenter> SimNotificationBus::connect(std::shared_ptr<MainQueue> queue) {
  const std::string name = ":1." + std::to_string(nextConnection_++);
  return std::shared_ptr<SimNotificationCenter>(new SimNotificationCenter(shared_from_this(), std::move(queue), name));
}

std::optional<std::string> SimNotificationBus::owner(const std::string& wellKnownName) const {
  auto found = owners_.find(wellKnownName);
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SimNotificationBus::postedNames(const std::string& prefix) const {
  std::vector<std::string> names;
  for (const auto& p : posted) {
    if (p.name.compare(0, prefix.size(), prefix) == 0) names.push_back(p.name);
  }
  return names;
}

void SimNotificationBus::route(const std::string& sender, const std::string& name, const NotificationPayload& payload) {
  posted.push_back({name, payload, sender});
  for (const auto& [id, observer] : observers_) {
    // Ownership is looked up for each post, so an observer follows a name to its new owner. A name
    // nobody owns gives nullopt, which equals no sender.
    if (observer.name != name || owner(observer.from) != sender) continue;
    auto connection = observer.connection.lock();
    if (!connection) continue;
    // The entry in `observers_` holds the lasting reference to the handler, so erasing it also
    // silences jobs already queued.
    std::weak_ptr<NotificationCenter::Handler> handler = observer.handler;
    connection->queue_->async([handler, notification = Notification{name, payload, sender}] {
      // An observation stopped meanwhile hears nothing more.
      if (auto h = handler.lock()) (*h)(notification);
    });
  }
}

SimNotificationCenter::~SimNotificationCenter() {
  for (uint64_t id : observations_) bus_->observers_.erase(id);
  for (auto it = bus_->owners_.begin(); it != bus_->owners_.end();) {
    it = it->second == uniqueName_ ? bus_->owners_.erase(it) : std::next(it);
  }
}

void SimNotificationCenter::post(const std::string& name, const NotificationPayload& payload) {
  bus_->route(uniqueName_, name, payload);
}

NotificationObservation SimNotificationCenter::observe(const std::string& name, const std::string& from,
                                                       Handler handler) {
  const uint64_t id = bus_->nextObserver_++;
  bus_->observers_[id] = {weak_from_this(), name, from, std::make_shared<Handler>(std::move(handler))};
  observations_.insert(id);
  std::weak_ptr<SimNotificationCenter> weak = weak_from_this();
  // The handle may outlive the connection, whose destructor has then erased the entry already.
  return NotificationObservation([weak, id] {
    if (auto self = weak.lock()) {
      self->bus_->observers_.erase(id);
      self->observations_.erase(id);
    }
  });
}

bool SimNotificationCenter::requestName(const std::string& wellKnownName) {
  auto found = bus_->owners_.find(wellKnownName);
  // Asking again for a name this connection already holds succeeds.
  if (found != bus_->owners_.end()) return found->second == uniqueName_;
  bus_->owners_[wellKnownName] = uniqueName_;
  return true;
}

void SimNotificationCenter::releaseName(const std::string& wellKnownName) {
  auto found = bus_->owners_.find(wellKnownName);
  if (found != bus_->owners_.end() && found->second == uniqueName_) bus_->owners_.erase(found);
}

size_t SimNotificationCenter::observationCount() const { return observations_.size(); }

}  // namespace vk::sim
