#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "finalization/ProofreadingSettings.h"
#include "textprocessing/TextProcessor.h"

namespace vk {

// What dictation does with the final-output proofreader: the finaliser runs
// the AI pass over a finished text, the menu reads and edits its settings.
// The proofreader implements it; a test can stand in for it with a few lines.
class FinalOutputProofreading {
 public:
  using Completion = std::function<void(FinalOutputTransformResult)>;

  virtual ~FinalOutputProofreading() = default;

  // The completion runs exactly once, on any thread (before this returns when
  // a gate applies); the caller hops to its own queue.
  virtual void transform(std::string text, TextProcessor::ContextMode contextMode,
                         std::vector<std::string> protectedTerms, std::optional<FinalOutputRawHints> hints,
                         Completion completion) = 0;

  // Main thread.
  virtual ProofreadingSettings loadSettings() const = 0;
  virtual void saveSettings(const ProofreadingSettings& settings) = 0;
};

}  // namespace vk
