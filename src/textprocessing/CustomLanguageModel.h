#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/LanguageModelBuilder.h"
#include "textprocessing/VocabularyTerm.h"

namespace vk {

// What dictation does with the custom language model: have it prepared for a
// session's vocabulary and locale, and read whether it is ready. The manager
// implements it; a test can stand in for it with a few lines. Main thread.
class CustomLanguageModel {
 public:
  struct State {
    enum class Kind { ready, failed, idle, preparing };
    Kind kind = Kind::idle;
    LanguageModelConfiguration configuration;  // ready
    std::string localeIdentifier;              // ready: normalised
    LanguageModelError error;                  // failed
    bool operator==(const State&) const = default;
  };

  virtual ~CustomLanguageModel() = default;

  // Prepares a model for these terms and locale unless the ready model or the
  // preparation in flight already matches them; `done` runs when the
  // preparation this call started or joined has finished, or at once when the
  // call skips. No terms at all drops the model: the state returns to idle.
  virtual void prepare(const std::vector<VocabularyTerm>& terms, const std::optional<std::string>& bundleID,
                       const std::vector<std::string>& profileTerms, const std::string& locale,
                       std::function<void()> done = {}) = 0;
  virtual const State& state() const = 0;
};

}  // namespace vk
