#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/InputSources.h"
#include "platform/MainQueue.h"
#include "platform/linux/SessionBus.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vk::linux_backend {

// The input sources of the user's IBus: its engines (keyboard layouts are the
// "xkb:" ones), the global engine as the current source, the engines the
// user's panel has made active as the enabled ones (enabling preloads one).
// Spoken to over IBus's own bus with IBus's D-Bus interface; every call waits
// at most `callTimeoutMilliseconds`. A daemon that is gone is looked for again
// at the next call. A daemon that starts shows as a new owner of IBus's name
// on the login session's bus.
class IBusInputSources : public InputSources {
 public:
  // The first switch to an engine waits for IBus to start its process.
  static constexpr int callTimeoutMilliseconds = 1500;
  // The name IBus's daemon holds on the login session's bus.
  static constexpr const char* sessionBusName = "org.freedesktop.IBus";

  // `address` replaces what $IBUS_ADDRESS or IBus's address file says.
  // Without a session bus, a daemon starting anew is not noticed.
  explicit IBusInputSources(std::shared_ptr<const Environment> environment,
                            std::optional<std::string> address = std::nullopt,
                            std::shared_ptr<SessionBus> sessionBus = nullptr,
                            std::shared_ptr<MainQueue> mainQueue = nullptr);
  ~IBusInputSources() override;

  std::vector<InputSource> list() override;
  std::optional<std::string> current() override;
  bool select(const std::string& id) override;
  bool enable(const std::string& id) override;
  Subscription onServiceStarted(std::function<void()> handler) override;

  // Where this user's IBus listens: $IBUS_ADDRESS, else the address file of
  // the display under $XDG_CONFIG_HOME/ibus/bus/.
  static std::optional<std::string> discoverAddress(const Environment& environment);

 private:
  // The connection, made again when the old one has closed; null when IBus cannot be reached.
  GDBusConnection* connection();
  std::vector<std::string> activeEngineNames();

  struct ConnectionRelease {
    void operator()(GDBusConnection* connection) const;
  };

  std::shared_ptr<const Environment> environment_;
  std::optional<std::string> address_;
  std::shared_ptr<SessionBus> sessionBus_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::unique_ptr<GDBusConnection, ConnectionRelease> connection_;
};

}  // namespace vk::linux_backend
