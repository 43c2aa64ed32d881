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

// The name IBus knows our engine by.
inline constexpr const char* engineName = "com.vantrelkesto.inputmethod.VantrelKestoIM.markedText";

// Makes `factory` create our engines; `services` must be set before IBus asks for one.
void serveEngines(IBusFactory* factory);
void setEngineServices(IBusEngineServices services);
// Drops what the engines share, before the program ends.
void clearEngineServices();

}  // namespace vk
