#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Defaults.h"

namespace vk {

enum class FinalOutputAIMode { off, proofread, rewrite };
enum class RewriteStyle { light, balanced, heavy };
enum class ProofreadingSamplingMode { greedy, topK, probabilityThreshold };

inline constexpr std::array<FinalOutputAIMode, 3> allFinalOutputAIModes{
    FinalOutputAIMode::off, FinalOutputAIMode::proofread, FinalOutputAIMode::rewrite};
inline constexpr std::array<RewriteStyle, 3> allRewriteStyles{RewriteStyle::light, RewriteStyle::balanced,
                                                              RewriteStyle::heavy};
inline constexpr std::array<ProofreadingSamplingMode, 3> allProofreadingSamplingModes{
    ProofreadingSamplingMode::greedy, ProofreadingSamplingMode::topK, ProofreadingSamplingMode::probabilityThreshold};

// Raw values are what the settings store; an unknown raw value (case matters) gives none.
std::string_view rawValue(FinalOutputAIMode mode);
std::string_view rawValue(RewriteStyle style);
std::string_view rawValue(ProofreadingSamplingMode mode);
std::optional<FinalOutputAIMode> finalOutputAIMode(std::string_view raw);
std::optional<RewriteStyle> rewriteStyle(std::string_view raw);
std::optional<ProofreadingSamplingMode> proofreadingSamplingMode(std::string_view raw);

// The user's AI final-output settings. Default values are those of an empty settings store.
struct ProofreadingSettings {
  static constexpr double defaultTemperature = 0.15;
  static constexpr int defaultMaxTokens = 384;
  static constexpr int defaultTopK = 20;
  static constexpr double defaultProbabilityThreshold = 0.9;
  static constexpr double baseTimeoutSeconds = 4.0;

  FinalOutputAIMode mode = FinalOutputAIMode::off;
  RewriteStyle rewriteStyle = RewriteStyle::light;
  double temperature = defaultTemperature;  // 0...1
  int maxTokens = defaultMaxTokens;         // 32...2048
  ProofreadingSamplingMode samplingMode = ProofreadingSamplingMode::greedy;
  int topK = defaultTopK;                                      // 1...128
  double probabilityThreshold = defaultProbabilityThreshold;  // 0.05...1
  double timeoutSeconds = baseTimeoutSeconds;                  // never stored

  // Every number forced into its range (a number that is not finite is
  // refused and takes its default), and the timeout back to 4 s.
  ProofreadingSettings clamped() const;

  bool operator==(const ProofreadingSettings&) const = default;
};

// Settings keys.
inline constexpr const char* kProofreadingModeKey = "proofreading.mode";
inline constexpr const char* kProofreadingEnabledKey = "proofreading.enabled";  // older switch, read only
inline constexpr const char* kProofreadingRewriteStyleKey = "proofreading.rewriteStyle";
inline constexpr const char* kProofreadingTemperatureKey = "proofreading.temperature";
inline constexpr const char* kProofreadingMaxTokensKey = "proofreading.maxTokens";
inline constexpr const char* kProofreadingSamplingModeKey = "proofreading.samplingMode";
inline constexpr const char* kProofreadingTopKKey = "proofreading.topK";
inline constexpr const char* kProofreadingProbabilityThresholdKey = "proofreading.probabilityThreshold";

// Reads the settings afresh; never writes.
ProofreadingSettings loadProofreadingSettings(const Defaults& defaults);
// Writes mode, style, sampling mode and the clamped numbers. A number that is
// not finite is not written, so the stored one stays.
void saveProofreadingSettings(Defaults& defaults, const ProofreadingSettings& settings);

// Transcription hints handed to the AI pass.
struct FinalOutputRawHints {
  std::optional<std::string> primaryTranscript;
  std::optional<std::string> secondaryTranscript;
  std::optional<double> confidenceAverage;
  std::optional<double> lowConfidenceRatio;
  std::optional<int> tokenCount;
  std::optional<std::string> engine;

  bool operator==(const FinalOutputRawHints&) const = default;
};

// Why the AI pass left the text unchanged.
class ProofreadingSkipReason {
 public:
  enum class Kind {
    aiUnavailable,  // carries the reason code
    modelError,     // carries the error message
    modeOff,
    unsupportedOS,
    codeContext,
    timeout,
    timeoutCooldown,
    protectedTermIntegrity,
    proofreadDriftGuard,
    rewriteDriftGuard,
    lowTrustClassicFallback,
    primaryEmptyClassicFallback,
    emptyCandidate,
    fragmentedNumberedList,
  };

  // The plain cases, so that `ProofreadingSkipReason::timeout` reads as a reason.
  static constexpr Kind modeOff = Kind::modeOff;
  static constexpr Kind unsupportedOS = Kind::unsupportedOS;
  static constexpr Kind codeContext = Kind::codeContext;
  static constexpr Kind timeout = Kind::timeout;
  static constexpr Kind timeoutCooldown = Kind::timeoutCooldown;
  static constexpr Kind protectedTermIntegrity = Kind::protectedTermIntegrity;
  static constexpr Kind proofreadDriftGuard = Kind::proofreadDriftGuard;
  static constexpr Kind rewriteDriftGuard = Kind::rewriteDriftGuard;
  static constexpr Kind lowTrustClassicFallback = Kind::lowTrustClassicFallback;
  static constexpr Kind primaryEmptyClassicFallback = Kind::primaryEmptyClassicFallback;
  static constexpr Kind emptyCandidate = Kind::emptyCandidate;
  static constexpr Kind fragmentedNumberedList = Kind::fragmentedNumberedList;

  ProofreadingSkipReason(Kind kind) : kind_(kind) {}  // NOLINT: implicit, a plain case is a reason
  static ProofreadingSkipReason aiUnavailable(std::string code) { return {Kind::aiUnavailable, std::move(code)}; }
  static ProofreadingSkipReason modelError(std::string message) { return {Kind::modelError, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The reason code or message of the two carrying cases; empty otherwise.
  const std::string& carried() const { return carried_; }
  // "modeOff", "aiUnavailable(model_not_ready)", ...
  std::string description() const;

  bool operator==(const ProofreadingSkipReason&) const = default;

 private:
  ProofreadingSkipReason(Kind kind, std::string carried) : kind_(kind), carried_(std::move(carried)) {}
  Kind kind_;
  std::string carried_;
};

// What the AI pass hands back: the accepted model text, or the input unchanged with the reason.
struct FinalOutputTransformResult {
  std::string text;
  std::optional<ProofreadingSkipReason> skipReason;

  bool operator==(const FinalOutputTransformResult&) const = default;
};

}  // namespace vk
