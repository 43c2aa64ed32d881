#pragma once

#include "menubar/StatusBarMenuController.h"

namespace vk {

// The coordinator's menu factory: the status item's menu, with the key
// monitor, the cue player and the volume ducker handed to it as its switches.
StatusBarControllerFactory makeMenuBarFactory(StatusBarMenuServices services);

}  // namespace vk
