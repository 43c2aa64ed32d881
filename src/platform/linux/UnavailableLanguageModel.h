#pragma once

#include "platform/LanguageModel.h"

namespace vk::linux_backend {

// There is no on-device language model on this desktop: the AI final-output
// pass sees it as unavailable and leaves the text as it is.
class UnavailableLanguageModel : public LanguageModel {
 public:
  LanguageModelAvailability availability() const override;
  std::shared_ptr<LanguageModelSession> makeSession(const std::string& instructions) override;
};

}  // namespace vk::linux_backend
