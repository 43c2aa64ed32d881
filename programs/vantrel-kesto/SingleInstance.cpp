#include "SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/DBusShortcuts.h"
#include "platform/linux/LinuxDesktop.h"

namespace vk {

using linux_backend::DBusShortcuts;
using linux_backend::SessionBus;

std::filesystem::path SingleInstance::lockFile(const Environment& environment) {
  if (auto runtime = environment.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return std::filesystem::path(*runtime) / "vantrel-kesto.lock";
  return linux_backend::XdgFolders::configHome(environment) / "vantrel-kesto" / "instance.lock";
}

namespace {

// How long a copy waits for the name of a copy that has ended: the bus lets
// it go only once it has seen that copy's connection close, which on a busy
// machine takes a moment after the process is gone.
constexpr auto endedOwnerWait = std::chrono::seconds(3);
constexpr auto endedOwnerRetry = std::chrono::milliseconds(50);
constexpr uint64_t ownerQuestionMicroseconds = 1'000'000;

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

// True when the bus says the process that holds `name` has ended; false when
// it runs, or when the bus does not say in time.
bool ownerHasEnded(const char* name) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return false;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
  sd_bus_set_method_call_timeout(bus.get(), ownerQuestionMicroseconds);
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int called = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error, &reply, "s", name);
  sd_bus_error_free(&error);
  uint32_t pid = 0;
  const bool read = called >= 0 && sd_bus_message_read(reply, "u", &pid) > 0;
  sd_bus_message_unref(reply);
  return read && processHasEnded(static_cast<pid_t>(pid));
}

}  // namespace

SingleInstance::SingleInstance(const Environment& environment) {
  auto named = SessionBus::connectOwning(std::nullopt, DBusShortcuts::serviceName);
  // A copy that just ended (the user quit and started again) may still hold
  // the name for a moment.
  for (const auto giveUp = std::chrono::steady_clock::now() + endedOwnerWait;
       named.nameTaken && std::chrono::steady_clock::now() < giveUp && ownerHasEnded(DBusShortcuts::serviceName);) {
    std::this_thread::sleep_for(endedOwnerRetry);
    named = SessionBus::connectOwning(std::nullopt, DBusShortcuts::serviceName);
  }
  if (named.nameTaken) {
    otherCopy_ = std::string(DBusShortcuts::serviceName) + " on the session bus";
    return;
  }
  bus_ = std::move(named.bus);
  const auto path = lockFile(environment);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Inherited by no child: a child outliving us would keep the lock.
  lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file that cannot be made (a read-only folder) decides nothing: run.
  if (lock_ < 0) return;
  int locked;
  do {
    locked = ::flock(lock_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    otherCopy_ = path.string();
    bus_.reset();
  }
}

SingleInstance::~SingleInstance() {
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace vk
