/*
 * Reports the language model as unavailable, yet still hands out a session, so a caller that asks
 * anyway gets a failure response.
 */
#include "platform/linux/UnavailableLanguageModel.h"

namespace vk::linux_backend {

namespace {

class UnavailableSession : public LanguageModelSession {
 public:
  void respond(const std::string&, const LanguageModelGenerationOptions&, const CancelToken& cancel,
               Completion completion) override {
    // The completion runs before respond returns; a request already cancelled gets no completion
    // call.
    if (!cancel.isCancelled()) completion(LanguageModelResponse::failure("No on-device language model is available."));
  }
};

}  // namespace

LanguageModelAvailability UnavailableLanguageModel::availability() const {
  return LanguageModelAvailability::unavailable(LanguageModelUnavailableReason::deviceNotEligible);
}

std::shared_ptr<LanguageModelSession> UnavailableLanguageModel::makeSession(const std::string&) {
  return std::make_shared<UnavailableSession>();
}

}  // namespace vk::linux_backend
