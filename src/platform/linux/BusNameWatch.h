#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/MainQueue.h"
#include "platform/Published.h"
#include "platform/linux/SessionBus.h"

namespace vk::linux_backend {

// Follows who owns a well-known name on the bus: `changed` runs on the main
// queue with the new owner (empty when nobody owns it any more) each time
// the bus reports a change, until the subscription goes. An empty
// subscription when the bus refused the match.
[[nodiscard]] Subscription watchNameOwner(const std::shared_ptr<SessionBus>& bus,
                                          const std::shared_ptr<MainQueue>& main, const std::string& name,
                                          std::function<void(const std::string& owner)> changed);

}  // namespace vk::linux_backend
