#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Published.h"

namespace vk {

// One input source the desktop knows: a keyboard layout or an input method.
struct InputSource {
  std::string id;
  bool enabled = false;
  bool selectCapable = false;
  std::optional<std::string> localizedName;
};

// The desktop's keyboard input sources: which one is current, and switching
// between them. Every call is synchronous with a bounded wait on the desktop;
// main thread.
class InputSources {
 public:
  virtual ~InputSources() = default;
  // Every installed source, in the desktop's order; empty when it cannot be asked.
  virtual std::vector<InputSource> list() = 0;
  // The current keyboard input source; none when there is none or no answer.
  virtual std::optional<std::string> current() = 0;
  // Makes the source current; false when the desktop refused or did not answer.
  virtual bool select(const std::string& id) = 0;
  // Makes the source available for selection; false on failure.
  virtual bool enable(const std::string& id) = 0;
  // Runs `handler` on the main queue each time the desktop's input-source
  // service starts anew (what was registered with the old one is gone),
  // until the subscription goes. Nothing happens where it cannot be told.
  [[nodiscard]] virtual Subscription onServiceStarted(std::function<void()> handler) = 0;
};

}  // namespace vk
