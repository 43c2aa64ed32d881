#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// How long a copy waits for the name of a copy that has ended.
constexpr auto endedOwnerWait = std::chrono::seconds(3);
constexpr auto endedOwnerRetry = std::chrono::milliseconds(50);

}  // namespace

SingleInstance::SingleInstance(const Environment& environment) {
  auto named = SessionBus::connectOwning(std::nullopt, DBusShortcuts::serviceName);
  // A copy that just ended (the user quit and started again) may still hold
  // the name for a moment.
  if (named.nameTaken) {
    linux_backend::NameOwnerProbe probe;
    for (const auto giveUp = std::chrono::steady_clock::now() + endedOwnerWait;
         named.nameTaken && std::chrono::steady_clock::now() < giveUp &&
         probe.ownerHasEnded(DBusShortcuts::serviceName);) {
      std::this_thread::sleep_for(endedOwnerRetry);
      named = SessionBus::connectOwning(std::nullopt, DBusShortcuts::serviceName);
    }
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
