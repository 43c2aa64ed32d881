#pragma once

#include <memory>

#include "platform/Accessibility.h"
#include "platform/MainQueue.h"

namespace vk::linux_backend {

// Controls of other applications through AT-SPI, for applications that expose
// theirs (GTK, Qt, LibreOffice, browsers with accessibility on). All AT-SPI
// work runs on a thread of its own and every question waits a bounded time,
// so a missing accessibility bus or an application that does not answer gives
// "none" instead of stalling the main thread. Text positions are converted
// between AT-SPI's characters and our UTF-16 units. An element found without
// waiting comes with its attributes, value and selection already read, its
// answer hopping to the main queue. Main thread.
class AtspiAccessibility : public Accessibility {
 public:
  // How long the main thread waits for one answer.
  static constexpr double answerTimeoutSeconds = 0.5;

  // Questions without an answer yet, at most; an older one then gives up.
  static constexpr size_t maxPendingQuestions = 16;

  // Without `busAnswered` (the accessibility bus was not there or did not
  // answer at start-up) AT-SPI is never started: every question is answered
  // "none" at once, and no thread of ours waits inside libdbus for it.
  AtspiAccessibility(std::shared_ptr<MainQueue> mainQueue, bool busAnswered);
  ~AtspiAccessibility() override;
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid) override;
  void findFocusedElement(int32_t pid, ElementAnswer answer) override;

  class Worker;

 private:
  struct PendingAnswers;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<PendingAnswers> pending_;
};

}  // namespace vk::linux_backend
