#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finalization/ConfidenceSummary.h"
#include "finalization/NumberedLineFusion.h"
#include "core/WordHelpers.h"
#include "textprocessing/SessionRecord.h"

namespace vk {

// The features one Dual decision rested on are stored with the session record
// as they are.
using DualDecisionFeatureSnapshot = DualDecisionFeatures;

struct DualEngineDecision {
  bool useClassic = false;
  std::string reason;
  double primaryScore = 0.0;
  double classicScore = 0.0;
  std::optional<double> avgConfidence;
  std::optional<double> lowConfidenceRatio;
  double coverageRatio = 0.0;
  double overlapRatio = 0.0;
  std::optional<DualDecisionFeatureSnapshot> decisionFeatures;
  std::optional<double> decisionScoreClassic;
};

struct PrimaryCandidate {
  std::string text;
  std::string label;  // "primary" or "primary_alt_<position>"
};

namespace DualEngineMerger {

// Reason codes of the decision, in the order of its rules.
namespace reason {
inline constexpr const char* primaryEmpty = "primary_empty";
inline constexpr const char* primaryEmptyClassicShort = "primary_empty_classic_short";
inline constexpr const char* classicFormattingCommands = "classic_formatting_commands";
inline constexpr const char* classicTooShort = "classic_too_short";
inline constexpr const char* noConfidencePrimaryTooShort = "no_confidence_primary_too_short";
inline constexpr const char* noConfidenceClassicHighCoverage = "no_confidence_classic_high_coverage";
inline constexpr const char* noConfidencePrimaryGarbled = "no_confidence_primary_garbled";
inline constexpr const char* noConfidence = "no_confidence";
inline constexpr const char* confidenceHigh = "confidence_high";
inline constexpr const char* confidenceAbysmal = "confidence_abysmal";
inline constexpr const char* lowConfidenceRankerVeto = "low_confidence_ranker_veto";
inline constexpr const char* lowConfidenceClassicBetter = "low_confidence_classic_better";
inline constexpr const char* lowConfidenceRankerClassic = "low_confidence_ranker_classic";
inline constexpr const char* rankerMarginalReconcile = "ranker_marginal_reconcile";
inline constexpr const char* lowConfidencePrimaryOk = "low_confidence_primary_ok";
inline constexpr const char* classicVocabularyTerms = "classic_vocabulary_terms";
}  // namespace reason

// Which of the two final texts a Dual session keeps, and why.
DualEngineDecision decide(std::string_view primary, std::string_view classic,
                          const std::optional<ConfidenceSummary>& confidence);

// Only the classic recogniser is given the user's vocabulary (its custom model
// and the names its dictionary lacked), so only its text can hold those words.
// True when the classic text holds more of `terms` than the primary text and
// kept at least three quarters of the primary's letters: a primary the decision
// keeps then gives way, or the user's words are lost.
bool classicHoldsMoreTerms(std::string_view primary, std::string_view classic, std::vector<std::string> terms);

// The ranker's belief, strictly between 0 and 1, that the classic text is the better one.
double classicDecisionScore(const DualDecisionFeatureSnapshot& features);

// The best of the primary text and the transcriber's alternatives against the classic text.
PrimaryCandidate choosePrimaryCandidate(std::string_view primary, const std::vector<std::string>& alternatives,
                                        std::string_view classic, const std::optional<ConfidenceSummary>& confidence);

// Whitespace pieces with . , : ; ! ? ( ) [ ] { } " ' ` trimmed at both ends, lower-cased.
WordList decisionTokens(std::string_view text);

}  // namespace DualEngineMerger
}  // namespace vk
