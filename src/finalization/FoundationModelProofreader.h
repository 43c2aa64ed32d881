#pragma once

#include "platform/NumberFormat.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "finalization/ProofreadingSettings.h"
#include "platform/LanguageModel.h"
#include "platform/MainQueue.h"

namespace vk {

// Why a model call produced no text. The first three are the model
// proofreader's own errors, `timeout` is the time limit of the race, and
// `other` is anything else a proofreader reports.
struct ProofreadingError {
  enum class Kind { unavailable, generationFailed, unsupportedOS, timeout, other };
  Kind kind = Kind::other;
  std::string detail;  // reason code, or the error's description

  static ProofreadingError unavailable(std::string code) { return {Kind::unavailable, std::move(code)}; }
  static ProofreadingError generationFailed(std::string message) {
    return {Kind::generationFailed, std::move(message)};
  }
  static ProofreadingError unsupportedOS() { return {Kind::unsupportedOS, {}}; }
  static ProofreadingError timeout() { return {Kind::timeout, {}}; }
  static ProofreadingError other(std::string description) { return {Kind::other, std::move(description)}; }
  bool operator==(const ProofreadingError&) const = default;
};

// The model's answer text, or why there is none.
using ProofreadingOutcome = std::variant<std::string, ProofreadingError>;
using ProofreadingCompletion = std::function<void(ProofreadingOutcome)>;


// Anything that can proofread or rewrite a text.
class FoundationModelProofreading {
 public:
  virtual ~FoundationModelProofreading() = default;
  // Starts one request. The completion runs once, on any thread, possibly
  // before this returns; after `cancel` it need not run at all.
  virtual void proofread(const std::string& text, FinalOutputAIMode mode, RewriteStyle rewriteStyle,
                         const ProofreadingSettings& settings, const std::optional<FinalOutputRawHints>& hints,
                         const CancelToken& cancel, ProofreadingCompletion completion) = 0;
};

// Talks to the on-device language model: checks it is available, opens a
// fresh session with the mode's instructions, writes the prompt and returns
// the answer exactly as it came.
class FoundationModelProofreader : public FoundationModelProofreading {
 public:
  explicit FoundationModelProofreader(std::shared_ptr<LanguageModel> model) : model_(std::move(model)) {}

  void proofread(const std::string& text, FinalOutputAIMode mode, RewriteStyle rewriteStyle,
                 const ProofreadingSettings& settings, const std::optional<FinalOutputRawHints>& hints,
                 const CancelToken& cancel, ProofreadingCompletion completion) override;

  // "device_not_eligible", "apple_intelligence_not_enabled", "model_not_ready", "unknown_unavailable_reason".
  static std::string unavailableReasonCode(LanguageModelUnavailableReason reason);
  static const std::string& proofreadInstructions();
  static const std::string& rewriteInstructions();
  static const std::string& instructions(FinalOutputAIMode mode);
  static std::string prompt(std::string_view text, FinalOutputAIMode mode, RewriteStyle rewriteStyle,
                            const std::optional<FinalOutputRawHints>& hints);
  static LanguageModelGenerationOptions generationOptions(FinalOutputAIMode mode, RewriteStyle rewriteStyle,
                                                          const ProofreadingSettings& settings);

  // Whitespace collapsed, double quotes made apostrophes, at most 260
  // characters (then "..."); none when nothing is left.
  static std::optional<std::string> sanitizedHint(const std::optional<std::string>& hint);
  static std::string proofreadHintBlock(const std::optional<FinalOutputRawHints>& hints, std::string_view text);
  static std::string rewriteHintBlock(const std::optional<FinalOutputRawHints>& hints, std::string_view text);

 private:
  std::shared_ptr<LanguageModel> model_;
};

}  // namespace vk
