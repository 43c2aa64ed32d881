#pragma once

#include <optional>

#include "finalization/ConfidenceSummary.h"
#include "platform/SpeechAnalysis.h"

namespace vk {

// The confidence runs of a final analyzer result condensed into one summary,
// weighted by the words (whitespace-separated tokens) of each run; none when
// no run carries a confidence value.
std::optional<ConfidenceSummary> confidenceSummary(const AttributedText& text);

}  // namespace vk
