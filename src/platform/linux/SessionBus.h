#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;

namespace sdbus {
class IConnection;
}

namespace vk::linux_backend {

// One connection to the login session's bus, served on a thread of its own.
// The application's well-known name is held here, so the shortcut it offers
// and the notifications it posts come from the one connection that owns it.
// The connection is only ever touched on the bus thread: work reaches it as
// jobs.
class SessionBus {
 public:
  using Job = std::function<void(sdbus::IConnection& connection)>;

  // None when there is no bus at that address (default: the session's) or
  // `wellKnownName` cannot be ours.
  static std::shared_ptr<SessionBus> connect(const std::optional<std::string>& address,
                                             const std::optional<std::string>& wellKnownName);
  // The same, telling apart a name that another connection holds. The name
  // is asked for without queueing: of connections asking at the same moment
  // the bus gives it to exactly one.
  struct Named {
    std::shared_ptr<SessionBus> bus;
    bool nameTaken = false;
  };
  static Named connectOwning(const std::optional<std::string>& address, const std::string& wellKnownName);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Runs the job on the bus thread after those already queued.
  void post(Job job);
  // Runs the job on the bus thread and waits until it has run; runs it at
  // once when called on the bus thread or when the thread has ended (the bus
  // went away).
  void sync(Job job);
  // The same, waiting at most `seconds`: false when the job had not run by
  // then (the thread is held by a peer that does not answer). It still runs
  // later, so it must own what it touches.
  [[nodiscard]] bool sync(Job job, double seconds);
  const std::string& uniqueName() const { return uniqueName_; }

 private:
  SessionBus(int wake, std::unique_ptr<sdbus::IConnection> connection);
  static std::shared_ptr<SessionBus> open(const std::optional<std::string>& address,
                                          const std::optional<std::string>& wellKnownName, bool* nameTaken);
  bool runAndWait(Job job, std::optional<std::chrono::steady_clock::time_point> deadline);
  void run();
  void runJobs();
  void wake();

  const int wake_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::string uniqueName_;
  std::mutex mutex_;
  std::deque<Job> jobs_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Asks the session bus whether the process that holds a name has ended
// while the bus still lists it: the bus lets a name go only once it has seen
// the connection close, which on a busy machine takes a moment after the
// process is gone.
class NameOwnerProbe {
 public:
  static constexpr double answerTimeoutSeconds = 1.0;
  NameOwnerProbe();
  ~NameOwnerProbe();
  NameOwnerProbe(const NameOwnerProbe&) = delete;
  NameOwnerProbe& operator=(const NameOwnerProbe&) = delete;

  // False when the owner runs, or the bus does not say in time.
  bool ownerHasEnded(const std::string& name);

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace vk::linux_backend
