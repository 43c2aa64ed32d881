#include "platform/linux/SessionBus.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <sdbus-c++/sdbus-c++.h>

namespace vk::linux_backend {

namespace {

// How sd-bus names the EEXIST of a name request.
constexpr const char* nameExistsError = "org.freedesktop.DBus.Error.FileExists";

int pollTimeout(uint64_t absoluteMicroseconds) {
  if (absoluteMicroseconds == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nowMicroseconds = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  if (absoluteMicroseconds <= nowMicroseconds) return 0;
  return static_cast<int>(std::min<uint64_t>((absoluteMicroseconds - nowMicroseconds + 999) / 1000, INT32_MAX));
}

bool processHasEnded(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Ended but not yet reaped by its parent.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace

std::shared_ptr<SessionBus> SessionBus::connect(const std::optional<std::string>& address,
                                                const std::optional<std::string>& wellKnownName) {
  return wellKnownName ? connectOwning(address, *wellKnownName).bus : open(address, std::nullopt, nullptr);
}

SessionBus::Named SessionBus::connectOwning(const std::optional<std::string>& address,
                                            const std::string& wellKnownName) {
  Named named;
  named.bus = open(address, wellKnownName, &named.nameTaken);
  return named;
}

std::shared_ptr<SessionBus> SessionBus::open(const std::optional<std::string>& address,
                                             const std::optional<std::string>& wellKnownName, bool* nameTaken) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = address ? sdbus::createSessionBusConnectionWithAddress(*address) : sdbus::createSessionBusConnection();
    if (wellKnownName) connection->requestName(*wellKnownName);
  } catch (const sdbus::Error& error) {
    // The bus answers a name it gave to someone else with EEXIST.
    if (nameTaken) *nameTaken = connection && error.getName() == nameExistsError;
    close(wake);
    return nullptr;
  }
  std::shared_ptr<SessionBus> bus(new SessionBus(wake, std::move(connection)));
  bus->running_ = true;
  bus->thread_ = std::thread([raw = bus.get()] { raw->run(); });
  return bus;
}

SessionBus::SessionBus(int wake, std::unique_ptr<sdbus::IConnection> connection)
    : wake_(wake), connection_(std::move(connection)), uniqueName_(connection_->getUniqueName()) {}

SessionBus::~SessionBus() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  // What was still queued runs here, so a job that releases something of the
  // connection's is never skipped.
  runJobs();
  connection_.reset();
  close(wake_);
}

void SessionBus::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
}

void SessionBus::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake();
}

void SessionBus::sync(Job job) { runAndWait(std::move(job), std::nullopt); }

bool SessionBus::sync(Job job, double seconds) {
  return runAndWait(std::move(job), std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(seconds)));
}

bool SessionBus::runAndWait(Job job, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A job's own callback that lets go of the last owner of something on the
  // bus lands here on the bus thread: waiting for ourselves would never end.
  const bool onBusThread = std::this_thread::get_id() == thread_.get_id();
  if (!running_ || onBusThread) {
    if (!onBusThread) runJobs();
    try {
      job(*connection_);
    } catch (const sdbus::Error&) {
    }
    return true;
  }
  // Shared with the job: a caller that gave up has gone when it runs.
  struct Done {
    std::mutex mutex;
    std::condition_variable ran;
    bool finished = false;  // guarded by mutex
    void finish() {
      std::lock_guard lock(mutex);
      finished = true;
      ran.notify_all();
    }
  };
  auto done = std::make_shared<Done>();
  post([job = std::move(job), done](sdbus::IConnection& connection) {
    // A job that throws has run too: its caller must not wait on.
    try {
      job(connection);
    } catch (...) {
      done->finish();
      throw;
    }
    done->finish();
  });
  std::unique_lock lock(done->mutex);
  // The thread may end before it gets to the job: the queue runs here then.
  while (!done->finished) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (deadline && *deadline < until) until = *deadline;
    if (done->ran.wait_until(lock, until, [&] { return done->finished; })) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (!running_) {
      lock.unlock();
      runJobs();
      lock.lock();
    }
  }
  return true;
}

void SessionBus::runJobs() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job(*connection_);
    } catch (const sdbus::Error&) {
      // A job whose peer has gone has nothing left to do.
    }
  }
}

void SessionBus::run() {
  while (!stopping_) {
    try {
      runJobs();
      while (connection_->processPendingRequest()) {
      }
      runJobs();
      auto wanted = connection_->getEventLoopPollData();
      pollfd fds[2] = {{wanted.fd, wanted.events, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, pollTimeout(wanted.timeout_usec)) < 0 && errno != EINTR) break;
      uint64_t count = 0;
      [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
    } catch (const sdbus::Error&) {
      break;  // the bus went away: what it offered is simply no longer there
    }
  }
  running_ = false;
}

NameOwnerProbe::NameOwnerProbe() {
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return;
  }
  sd_bus_set_method_call_timeout(bus_, static_cast<uint64_t>(std::ceil(answerTimeoutSeconds * 1e6)));
}

NameOwnerProbe::~NameOwnerProbe() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool NameOwnerProbe::ownerHasEnded(const std::string& name) {
  if (!bus_) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int called =
      sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error, &reply, "s", name.c_str());
  sd_bus_error_free(&error);
  uint32_t pid = 0;
  const bool read = called >= 0 && sd_bus_message_read(reply, "u", &pid) > 0;
  sd_bus_message_unref(reply);
  return read && processHasEnded(static_cast<pid_t>(pid));
}

}  // namespace vk::linux_backend
