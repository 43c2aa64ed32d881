#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/Fd.h"

namespace vk::linux_backend {

// Carries the program's own connections to the accessibility bus, Qt's bridge
// and AT-SPI's, through a socket of ours, on a thread of its own. Both libraries
// wait for the bus's answers without a bound we can set (Qt on the main
// thread, 25 s, and then ends the process), so a bus that stops answering
// after the start-up check would hold or end the program. A connection whose
// bus does not take it in, does not answer a greeting line, or does not answer
// a question put to the bus itself within the bound is closed on both sides:
// the waiting library then fails at once. Questions to other applications are
// bounded by whoever asks them, as they may rightly be slow. A client that
// does not go on with its greeting within the same bound is let go:
// connections are few.
class AccessibilityRelay {
 public:
  static constexpr double answerTimeoutSeconds = 5;
  // Called on the relay's thread. Any program of this user can make the relay
  // say something, as often as it likes: the caller limits how much is kept.
  using Reporter = std::function<void(const std::string&)>;

  // Listens in a folder of its own (mode 0700) made in `runtimeFolder` (or
  // /tmp when that path is too long), and takes only connections of this
  // user; the folders that killed relays left there go first. Each
  // connection goes to the first of the sockets `busAddress` names that
  // takes it in. None when `busAddress` names no Unix socket or no socket of
  // ours can be made.
  static std::unique_ptr<AccessibilityRelay> start(const std::string& busAddress,
                                                   const std::filesystem::path& runtimeFolder, Reporter report,
                                                   double timeoutSeconds = answerTimeoutSeconds);
  ~AccessibilityRelay();
  AccessibilityRelay(const AccessibilityRelay&) = delete;
  AccessibilityRelay& operator=(const AccessibilityRelay&) = delete;

  // Where the libraries connect instead of the bus.
  const std::string& address() const { return address_; }

 private:
  class Links;
  AccessibilityRelay() = default;

  std::filesystem::path folder_;
  Fd folderLock_;
  std::string address_;
  Fd wake_;
  std::thread thread_;
};

}  // namespace vk::linux_backend
