#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/InputSources.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vk::linux_backend {

// The input sources of the user's IBus: its engines (keyboard layouts are the
// "xkb:" ones), the global engine as the current source, the engines the
// user's panel has made active as the enabled ones (enabling preloads one).
// Spoken to over IBus's own bus with IBus's D-Bus interface; every call waits
// at most `callTimeoutMilliseconds`. A daemon that is gone is looked for again
// at the next call.
class IBusInputSources : public InputSources {
 public:
  // The first switch to an engine waits for IBus to start its process.
  static constexpr int callTimeoutMilliseconds = 1500;

  // `address` replaces what $IBUS_ADDRESS or IBus's address file says.
  explicit IBusInputSources(std::shared_ptr<const Environment> environment,
                            std::optional<std::string> address = std::nullopt);
  ~IBusInputSources() override;

  std::vector<InputSource> list() override;
  std::optional<std::string> current() override;
  bool select(const std::string& id) override;
  bool enable(const std::string& id) override;

  // Where this user's IBus listens: $IBUS_ADDRESS, else the address file of
  // the display under $XDG_CONFIG_HOME/ibus/bus/.
  static std::optional<std::string> discoverAddress(const Environment& environment);

 private:
  // The connection, made again when the old one has closed; null when IBus cannot be reached.
  GDBusConnection* connection();
  std::vector<std::string> activeEngineNames();

  std::shared_ptr<const Environment> environment_;
  std::optional<std::string> address_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace vk::linux_backend
