#pragma once

#include <vector>

namespace vk {

// One confidence run of a final primary result, in token indexes of the whole result.
struct SegmentConfidence {
  int startTokenIndex = 0;
  int endTokenIndex = 0;  // one past the run's last token
  double confidence = 0.0;
};

// What the transcriber told us about how sure it was of its final result.
// The recogniser builds it; the Dual decision reads average, lowRatio and tokenCount.
struct ConfidenceSummary {
  double average = 0.0;   // token-weighted mean of the run confidences
  double lowRatio = 0.0;  // share of tokens in runs below 0.5
  int tokenCount = 0;
  std::vector<SegmentConfidence> segments;
};

}  // namespace vk
