#include "platform/linux/DBusShortcuts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>

namespace vk::linux_backend {

// What the main thread knows of the shortcut.
struct DBusShortcuts::Handler {
  RunHandler run;
};

namespace {

// Answers leave the main thread through here: the bus is only ever touched by
// its own thread.
class Outbox {
 public:
  explicit Outbox(int wake) : wake_(wake) {}
  void post(uint64_t call, std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(call, std::move(failure));
    }
    uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
  }
  std::deque<std::pair<uint64_t, std::optional<std::string>>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
  }

 private:
  const int wake_;
  std::mutex mutex_;
  std::deque<std::pair<uint64_t, std::optional<std::string>>> answers_;
};

// The reply the handler gets: answers once; one dropped unanswered still
// tells the caller, who would otherwise wait for the bus's time limit.
class OnceReply {
 public:
  OnceReply(std::shared_ptr<Outbox> outbox, uint64_t call) : outbox_(std::move(outbox)), call_(call) {}
  ~OnceReply() {
    if (!answered_) outbox_->post(call_, std::string("Vantrel Kesto could not start the dictation."));
  }
  void answer(std::optional<std::string> failure) {
    if (std::exchange(answered_, true)) return;
    outbox_->post(call_, std::move(failure));
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  uint64_t call_;
  bool answered_ = false;
};

int pollTimeout(uint64_t absoluteMicroseconds) {
  if (absoluteMicroseconds == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nowMicroseconds = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  if (absoluteMicroseconds <= nowMicroseconds) return 0;
  return static_cast<int>(std::min<uint64_t>((absoluteMicroseconds - nowMicroseconds + 999) / 1000, INT32_MAX));
}

}  // namespace

// The connection, the object and the thread that serves them.
class DBusShortcuts::Service {
 public:
  using Dispatch = std::function<void(std::shared_ptr<OnceReply>)>;

  static std::unique_ptr<Service> start(const std::optional<std::string>& busAddress, Dispatch dispatch) {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    std::unique_ptr<Service> service(new Service(wake, std::move(dispatch)));
    try {
      service->connection_ = busAddress ? sdbus::createSessionBusConnectionWithAddress(*busAddress)
                                        : sdbus::createSessionBusConnection();
      service->connection_->requestName(serviceName);
      service->object_ = sdbus::createObject(*service->connection_, objectPath);
      Service* raw = service.get();
      service->object_->registerMethod(methodName).onInterface(interfaceName).implementedAs(
          [raw](sdbus::Result<>&& result) { raw->called(std::move(result)); });
      service->object_->finishRegistration();
    } catch (const sdbus::Error&) {
      return nullptr;
    }
    service->thread_ = std::thread([raw = service.get()] { raw->run(); });
    return service;
  }

  ~Service() {
    if (thread_.joinable()) {
      stopping_ = true;
      uint64_t one = 1;
      [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
      thread_.join();
    }
    object_.reset();
    pending_.clear();
    connection_.reset();
    close(wake_);
  }

 private:
  Service(int wake, Dispatch dispatch)
      : wake_(wake), outbox_(std::make_shared<Outbox>(wake)), dispatch_(std::move(dispatch)) {}

  // On the bus thread.
  void called(sdbus::Result<>&& result) {
    uint64_t call = nextCall_++;
    pending_.emplace(call, std::move(result));
    dispatch_(std::make_shared<OnceReply>(outbox_, call));
  }

  void sendAnswers() {
    for (auto& [call, failure] : outbox_->take()) {
      auto found = pending_.find(call);
      if (found == pending_.end()) continue;
      try {
        if (failure) {
          found->second.returnError(sdbus::Error(failureErrorName, *failure));
        } else {
          found->second.returnResults();
        }
      } catch (const sdbus::Error&) {
        // The caller has gone; nothing is left to tell.
      }
      pending_.erase(found);
    }
  }

  void run() {
    while (!stopping_) {
      try {
        sendAnswers();
        while (connection_->processPendingRequest()) {
        }
        sendAnswers();
        auto wanted = connection_->getEventLoopPollData();
        pollfd fds[2] = {{wanted.fd, wanted.events, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, pollTimeout(wanted.timeout_usec)) < 0 && errno != EINTR) return;
        uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
      } catch (const sdbus::Error&) {
        return;  // the bus went away: the shortcut is simply no longer offered
      }
    }
  }

  const int wake_;
  std::shared_ptr<Outbox> outbox_;
  Dispatch dispatch_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::map<uint64_t, sdbus::Result<>> pending_;
  uint64_t nextCall_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::shared_ptr<DBusShortcuts> DBusShortcuts::create(std::shared_ptr<MainQueue> main,
                                                     const std::optional<std::string>& busAddress) {
  auto handler = std::make_shared<Handler>();
  auto service = Service::start(busAddress, [main, handler](std::shared_ptr<OnceReply> reply) {
    main->async([handler, reply] {
      if (!handler->run) {
        reply->answer(std::string("Vantrel Kesto is still starting."));
        return;
      }
      handler->run([reply](std::optional<std::string> failure) { reply->answer(std::move(failure)); });
    });
  });
  if (!service) return nullptr;
  return std::shared_ptr<DBusShortcuts>(new DBusShortcuts(std::move(main), std::move(service), std::move(handler)));
}

DBusShortcuts::DBusShortcuts(std::shared_ptr<MainQueue> main, std::unique_ptr<Service> service,
                             std::shared_ptr<Handler> handler)
    : main_(std::move(main)), handler_(std::move(handler)), service_(std::move(service)) {}

DBusShortcuts::~DBusShortcuts() = default;

void DBusShortcuts::provide(const AppShortcut&, RunHandler run) { handler_->run = std::move(run); }

}  // namespace vk::linux_backend
