#pragma once

#include <functional>

#include "platform/Accessibility.h"

namespace vk::sim {

// The trust the test grants; prompts are counted, and `onPrompt` lets a test
// play the user who answers one.
class SimAccessibilityTrust : public AccessibilityTrust {
 public:
  bool isProcessTrusted() const override { return trusted; }
  bool isProcessTrustedPrompting() override {
    if (!trusted) {
      ++promptCount;
      if (onPrompt) onPrompt();
    }
    return trusted;
  }

  bool trusted = false;
  int promptCount = 0;
  std::function<void()> onPrompt;
};

}  // namespace vk::sim
