#pragma once

#include "platform/Forms.h"

namespace vk::linux_backend {

// Form windows as Qt dialogs, application-modal and shown without blocking
// the main loop. Needs the application object (QApplication); main thread.
class QtForms : public Forms {
 public:
  std::unique_ptr<FormWindow> show(FormRequest request, FormEvents events) override;
};

}  // namespace vk::linux_backend
