/*
 * Serves one D-Bus method whose reply is sent later than the call returns. A call arrives on the
 * bus thread, which parks its result object under a number and queues the run to the main queue.
 * The run's outcome is posted back to the bus thread, which finds the parked call by that number
 * and replies. The parked calls stay on the bus thread throughout, so they need no lock.
 */
#include "platform/linux/DBusShortcuts.h"

#include <cstdint>
#include <map>
#include <sdbus-c++/sdbus-c++.h>

namespace vk::linux_backend {

// What the main thread knows of the shortcut.
struct DBusShortcuts::Handler {
  RunHandler run;
};

// The object and the calls waiting for their answers; touched only on the bus thread.
struct DBusShortcuts::BusSide {
  std::unique_ptr<sdbus::IObject> object;
  std::map<uint64_t, sdbus::Result<>> pending;
  // Counts up and is not reset, so a late answer cannot reach a newer call.
  uint64_t nextCall = 0;

  void answer(uint64_t call, const std::optional<std::string>& failure) {
    auto found = pending.find(call);
    if (found == pending.end()) return;
    try {
      if (failure) {
        found->second.returnError(sdbus::Error(failureErrorName, *failure));
      } else {
        found->second.returnResults();
      }
    } catch (const sdbus::Error&) {
      // The caller has gone; nothing is left to tell.
    }
    // Erased even when sending failed, so a vanished caller leaves no entry behind.
    pending.erase(found);
  }
};

namespace {

// The reply the handler gets: answers once; one dropped unanswered still
// tells the caller, who would otherwise wait for the bus's time limit.
class OnceReply {
 public:
  using Send = std::function<void(std::optional<std::string> failure)>;
  explicit OnceReply(Send send) : send_(std::move(send)) {}
  // Runs when the last copy of the reply callback goes, for example when a handler returns without
  // keeping or calling it.
  ~OnceReply() {
    if (!answered_) send_(std::string("Vantrel Kesto could not start the dictation."));
  }
  void answer(std::optional<std::string> failure) {
    // The flag is set before sending: the first call sees false and sends, a second sees true and
    // returns.
    if (std::exchange(answered_, true)) return;
    send_(std::move(failure));
  }

 private:
  Send send_;
  bool answered_ = false;
};

}  // namespace

std::shared_ptr<DBusShortcuts> DBusShortcuts::create(std::shared_ptr<MainQueue> main,
                                                     const std::optional<std::string>& busAddress) {
  auto bus = SessionBus::connect(busAddress, std::string(serviceName));
  if (!bus) return nullptr;
  return create(std::move(main), std::move(bus));
}

std::shared_ptr<DBusShortcuts> DBusShortcuts::create(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus) {
  auto handler = std::make_shared<Handler>();
  auto side = std::make_shared<BusSide>();
  std::weak_ptr<SessionBus> weakBus = bus;
  // Weak because the side owns the object and the object owns the method callback; a strong
  // pointer there would keep all three alive in a circle.
  std::weak_ptr<BusSide> weakSide = side;
  bool registered = false;
  // Waits for the job, so the locals captured by reference stay valid and `registered` is settled
  // when read below.
  bus->sync([&](sdbus::IConnection& connection) {
    try {
      side->object = sdbus::createObject(connection, objectPath);
      side->object->registerMethod(methodName).onInterface(interfaceName).implementedAs(
          [main, handler, weakBus, weakSide](sdbus::Result<>&& result) {
            // On the bus thread.
            auto s = weakSide.lock();
            if (!s) return;
            const uint64_t call = s->nextCall++;
            s->pending.emplace(call, std::move(result));
            auto reply = std::make_shared<OnceReply>([weakBus, weakSide, call](std::optional<std::string> failure) {
              auto b = weakBus.lock();
              if (!b) return;
              b->post([weakSide, call, failure = std::move(failure)](sdbus::IConnection&) {
                if (auto side = weakSide.lock()) side->answer(call, failure);
              });
            });
            main->async([handler, reply] {
              // Empty until `provide` has been called; the caller then gets an error at once
              // instead of waiting.
              if (!handler->run) {
                reply->answer(std::string("Vantrel Kesto is still starting."));
                return;
              }
              handler->run([reply](std::optional<std::string> failure) { reply->answer(std::move(failure)); });
            });
          });
      side->object->finishRegistration();
      registered = true;
    } catch (const sdbus::Error&) {
      side->object.reset();
    }
  });
  if (!registered) return nullptr;
  return std::shared_ptr<DBusShortcuts>(new DBusShortcuts(std::move(main), std::move(bus), std::move(side), std::move(handler)));
}

DBusShortcuts::DBusShortcuts(std::shared_ptr<MainQueue> main, std::shared_ptr<SessionBus> bus,
                             std::shared_ptr<BusSide> busSide, std::shared_ptr<Handler> handler)
    : main_(std::move(main)), handler_(std::move(handler)), bus_(std::move(bus)), busSide_(std::move(busSide)) {}

// Once the job has run, `weakSide` no longer locks, so a reply still held by a handler does
// nothing.
DBusShortcuts::~DBusShortcuts() {
  // The object and the unanswered calls belong to the connection's thread.
  bus_->sync([side = std::move(busSide_)](sdbus::IConnection&) mutable {
    side->object.reset();
    side->pending.clear();
    side.reset();
  });
}

// Call on the main thread: queued runs read this field there without a lock. A run queued earlier
// but not yet started uses the new handler.
void DBusShortcuts::provide(const AppShortcut&, RunHandler run) { handler_->run = std::move(run); }

}  // namespace vk::linux_backend
