#include "platform/linux/UnavailableLanguageModel.h"

#include <gtest/gtest.h>

namespace vk::linux_backend {
namespace {

TEST(UnavailableLanguageModelTest, ReportsNoModelAndAnswersNothing) {
  UnavailableLanguageModel model;
  auto availability = model.availability();
  EXPECT_FALSE(availability.available);
  EXPECT_EQ(availability.reason, LanguageModelUnavailableReason::deviceNotEligible);

  std::optional<LanguageModelResponse> response;
  model.makeSession("instructions")->respond("prompt", {}, CancelToken(),
                                             [&](LanguageModelResponse r) { response = r; });
  // Checked straight after respond, so the callback must have run before that call returned.
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->content);
}

}  // namespace
}  // namespace vk::linux_backend
