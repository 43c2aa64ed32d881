#pragma once

#include <memory>

#include "platform/Accessibility.h"
#include "platform/MainQueue.h"
#include "platform/sim/SimWorkspace.h"

namespace vk::sim {

// Accessibility over the simulated applications' focused fields. A found
// element comes back `answerDelay` later on the queue (at once without a
// queue), or never while `answers` is false: a desktop whose accessibility
// bus is slow or gone.
class SimAccessibility : public Accessibility {
 public:
  explicit SimAccessibility(std::shared_ptr<SimWorkspace> workspace, std::shared_ptr<MainQueue> queue = nullptr)
      : workspace_(std::move(workspace)), queue_(std::move(queue)) {}
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid) override {
    auto app = workspace_->application(pid);
    return app ? app->focusedField : nullptr;
  }
  void findFocusedElement(int32_t pid, std::function<void(std::shared_ptr<AccessibilityElement>)> answer) override {
    ++questions;
    if (!answers) return;
    if (!queue_) {
      answer(focusedElement(pid));
      return;
    }
    // Read now, as the desktop would when the question reaches it.
    queue_->postAfter(answerDelay, [answer = std::move(answer), element = focusedElement(pid)] { answer(element); });
  }

  double answerDelay = 0;
  bool answers = true;
  // How many times the focused element was looked for without waiting.
  int questions = 0;

 private:
  std::shared_ptr<SimWorkspace> workspace_;
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace vk::sim
