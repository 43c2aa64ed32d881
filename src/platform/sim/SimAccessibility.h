#pragma once

#include <memory>

#include "platform/Accessibility.h"
#include "platform/sim/SimWorkspace.h"

namespace vk::sim {

// Accessibility over the simulated applications' focused fields.
class SimAccessibility : public Accessibility {
 public:
  explicit SimAccessibility(std::shared_ptr<SimWorkspace> workspace) : workspace_(std::move(workspace)) {}
  std::shared_ptr<AccessibilityElement> focusedElement(int32_t pid) override {
    auto app = workspace_->application(pid);
    return app ? app->focusedField : nullptr;
  }

 private:
  std::shared_ptr<SimWorkspace> workspace_;
};

}  // namespace vk::sim
