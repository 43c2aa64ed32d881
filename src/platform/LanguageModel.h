#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MainQueue.h"

namespace vk {

// Why the on-device language model cannot be used.
enum class LanguageModelUnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

struct LanguageModelAvailability {
  bool available = true;
  LanguageModelUnavailableReason reason = LanguageModelUnavailableReason::other;  // when not available

  static LanguageModelAvailability ready() { return {}; }
  static LanguageModelAvailability unavailable(LanguageModelUnavailableReason why) { return {false, why}; }
};

// How the model picks tokens for one response.
struct LanguageModelGenerationOptions {
  enum class Sampling { greedy, topK, probabilityThreshold };
  Sampling sampling = Sampling::greedy;
  int topK = 0;                         // for topK
  double probabilityThreshold = 0;      // for probabilityThreshold
  std::optional<unsigned long long> seed;  // none: a fresh random seed
  std::optional<double> temperature;
  std::optional<int> maximumResponseTokens;
};

// The end of one response: the content, or the model's error description.
struct LanguageModelResponse {
  std::optional<std::string> content;
  std::string errorDescription;

  static LanguageModelResponse text(std::string content) { return {std::move(content), {}}; }
  static LanguageModelResponse failure(std::string description) { return {std::nullopt, std::move(description)}; }
};

// One conversation opened with fixed instructions.
class LanguageModelSession {
 public:
  using Completion = std::function<void(LanguageModelResponse)>;
  virtual ~LanguageModelSession() = default;
  // Answers one prompt. The completion runs once, on any thread, possibly before
  // this returns; once `cancel` is cancelled it does not run at all.
  virtual void respond(const std::string& prompt, const LanguageModelGenerationOptions& options,
                       const CancelToken& cancel, Completion completion) = 0;
};

// The system's default on-device language model.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual LanguageModelAvailability availability() const = 0;
  // A fresh session with no tools; sessions share nothing.
  virtual std::shared_ptr<LanguageModelSession> makeSession(const std::string& instructions) = 0;
};

}  // namespace vk
