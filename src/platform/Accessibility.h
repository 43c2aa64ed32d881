#pragma once

namespace vk {

// ---- Process trust -------------------------------------------------------
// Whether the desktop lets this process read and drive other applications'
// controls. Main thread.
class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool isProcessTrusted() const = 0;
  // The same check, asking the system to show its trust prompt when the
  // process is not trusted yet. The answer is the trust at this moment; a grant
  // comes later, if at all.
  virtual bool isProcessTrustedPrompting() = 0;
};

}  // namespace vk
