#pragma once

#include <memory>

#include "platform/Accessibility.h"

namespace vk::linux_backend {

// Controls of other applications through AT-SPI, for applications that expose
// theirs (GTK, Qt, LibreOffice, browsers with accessibility on). All AT-SPI
// work runs on a thread of its own and every question waits a bounded time,
// so a missing accessibility bus or an application that does not answer gives
// "none" instead of stalling the main thread. Text positions are converted
// between AT-SPI's characters and our UTF-16 units. Main thread.
class AtspiAccessibility : public Accessibility {
 public:
  // How long the main thread waits for one answer.
  static constexpr double answerTimeoutSeconds = 0.5;

  AtspiAccessibility();
  ~AtspiAccessibility() override;
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid) override;

  class Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace vk::linux_backend
