#include "recognition/ConfidenceSummaryBuilder.h"

#include <algorithm>
#include <cmath>

#include "core/WordHelpers.h"

namespace vk {

std::optional<ConfidenceSummary> confidenceSummary(const AttributedText& text) {
  ConfidenceSummary summary;
  int tokens = 0;
  int low = 0;
  double sum = 0;
  for (const auto& run : text.runs) {
    // A value that is not a number says nothing about the run.
    if (!run.transcriptionConfidence || !std::isfinite(*run.transcriptionConfidence)) continue;
    const double confidence = *run.transcriptionConfidence;
    // A rated run always weighs at least one token, even a run of spaces.
    int n = std::max(1, static_cast<int>(splitOnWhitespace(run.text).size()));
    if (confidence < 0.5) low += n;
    summary.segments.push_back({tokens, tokens + n, confidence});
    tokens += n;
    sum += confidence * n;
  }
  if (summary.segments.empty() || tokens <= 0) return std::nullopt;
  summary.average = sum / tokens;
  summary.lowRatio = static_cast<double>(low) / tokens;
  summary.tokenCount = tokens;
  return summary;
}

}  // namespace vk
