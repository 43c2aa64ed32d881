#pragma once

#include <cstdint>
#include <optional>

namespace vk {

// Puts the final text into the application that had the focus when the
// session started. What the recogniser uses of it; the inserter itself is
// built with the insertion subsystem.
class TextInserter {
 public:
  virtual ~TextInserter() = default;
  // Remembers the frontmost application as the target (none when there is
  // none) and logs "TextInserter: captured target pid=<pid> (<name>)".
  virtual void captureTarget() = 0;
  // The process identifier of the target captured at the session start.
  virtual std::optional<int32_t> targetPID() const = 0;
};

}  // namespace vk
