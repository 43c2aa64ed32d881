#pragma once

namespace vk {

// Whether a session tap sits on bus 0 of the recogniser's audio engine: the
// engine allows one tap per bus, so a tap is removed only when installed and
// the flag follows every installation and removal.
struct AudioTapGuard {
  bool isInstalled = false;
};

}  // namespace vk
