#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace vk {

// One word the user changed after a dictation was inserted.
struct CorrectionRecord {
  std::string original;
  std::string corrected;
  bool autoAdded = false;  // the corrected word went into the vocabulary

  bool operator==(const CorrectionRecord&) const = default;
};

// The numbers a Dual engine decision rested on, as stored with the session.
struct DualDecisionFeatures {
  double primaryScore = 0;
  double classicScore = 0;
  double coverageRatio = 0;
  double overlapRatio = 0;
  std::optional<double> confidenceAverage;
  std::optional<double> lowConfidenceRatio;
  std::optional<int64_t> tokenCount;
  double wordCountRatio = 0;
  int64_t wordCountDelta = 0;
  bool primaryEndsWithPunctuation = false;
  bool classicEndsWithPunctuation = false;
  bool heuristicClassicPreferred = false;

  bool operator==(const DualDecisionFeatures&) const = default;
};

// The history entry of one inserted dictation.
struct SessionRecord {
  std::string id;  // canonical upper-case UUID
  WallTime timestamp{};
  std::string pastedText;
  std::string engine;  // SpeechEngine raw value
  std::optional<std::string> targetBundleID;
  std::vector<std::string> mergeSubstitutions;  // "<replaced> → <replacement>"
  std::vector<CorrectionRecord> corrections;
  std::optional<std::string> primaryTextRaw;
  std::optional<std::string> classicTextRaw;
  std::optional<std::string> selectedSource;
  std::optional<std::string> decisionReason;
  std::optional<DualDecisionFeatures> decisionFeatures;
  std::optional<double> decisionScoreClassic;

  bool operator==(const SessionRecord&) const = default;
};

}  // namespace vk
