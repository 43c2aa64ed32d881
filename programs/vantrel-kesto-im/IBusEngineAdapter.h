#pragma once

#include <ibus.h>

#include <memory>

#include "inputmethod/VantrelKestoIMNotificationBridge.h"
#include "platform/Workspace.h"

namespace vk {

// Our IBus engine: one per input context IBus gives us, each carrying one
// controller of the bridge, its field drawn as IBus pre-edit text.
struct IBusEngineServices {
  std::shared_ptr<VantrelKestoIMNotificationBridge> bridge;
  // Tells which application the focused field belongs to, the way the
  // application names its dictation's target.
  std::shared_ptr<Workspace> workspace;
};

// The engine's GObject type; `services` must be set before IBus asks for an engine.
GType vantrelKestoEngineType();
void setEngineServices(IBusEngineServices services);
// Drops what the engines share, before the program ends.
void clearEngineServices();

}  // namespace vk
