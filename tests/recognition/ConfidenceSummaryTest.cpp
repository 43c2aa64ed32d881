/*
 * Checks how confidenceSummary turns text runs with optional confidences into a token-weighted
 * average, a share of low tokens and a list of rated token ranges. The table gives each input with
 * its expected summary, and one loop compares them field by field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recognition/ConfidenceSummaryBuilder.h"

namespace vk {
namespace {

AttributedText runs(std::initializer_list<std::pair<const char*, std::optional<double>>> list) {
  AttributedText text;
  for (auto& [t, c] : list) text.runs.push_back({t, c});
  return text;
}

// The end index is exclusive: two words followed by one give 0 to 2 and 2 to 3.
struct Segment {
  int start, end;
  double confidence;
};

struct SummaryCase {
  const char* name;
  AttributedText text;
  // Empty when no summary at all is expected; the remaining fields are then not compared.
  std::optional<double> average;
  double lowRatio;
  int tokens;
  std::vector<Segment> segments;
};

// The first case by hand: "hello world" is two tokens at 0.9 and " there" one at 0.3, so the
// average is (1.8 + 0.3) / 3 = 0.7, and one token of three lies below 0.5. Unrated runs take up no
// indexes, so " three" follows "one two" directly at 2.
TEST(ConfidenceSummaryTest, TokenWeightedRuns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SummaryCase cases[] = {
      {"two runs", runs({{"hello world", 0.9}, {" there", 0.3}}), 0.7, 1.0 / 3, 3, {{0, 2, 0.9}, {2, 3, 0.3}}},
      {"a run of only a space counts one low token", runs({{" ", 0.2}}), 0.2, 1.0, 1, {{0, 1, 0.2}}},
      {"exactly 0.5 is not low", runs({{"fine", 0.5}}), 0.5, 0.0, 1, {{0, 1, 0.5}}},
      {"unrated runs do not shift the indexes",
       runs({{"one two", 0.8}, {" ignored words here", std::nullopt}, {" three", 0.6}}),
       (0.8 * 2 + 0.6) / 3, 0.0, 3, {{0, 2, 0.8}, {2, 3, 0.6}}},
      {"a value that is not a number is no value", runs({{"one", nan}, {" two", 0.4}}), 0.4, 1.0, 1, {{0, 1, 0.4}}},
      {"no rated run, no summary", runs({{"hello", std::nullopt}}), std::nullopt, 0, 0, {}},
      {"no runs at all", runs({}), std::nullopt, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = confidenceSummary(c.text);
    ASSERT_EQ(summary.has_value(), c.average.has_value());
    if (!summary) continue;
    EXPECT_DOUBLE_EQ(summary->average, *c.average);
    EXPECT_DOUBLE_EQ(summary->lowRatio, c.lowRatio);
    EXPECT_EQ(summary->tokenCount, c.tokens);
    // Fatal because the loop below indexes the summary's segments by the expected count.
    ASSERT_EQ(summary->segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(summary->segments[i].startTokenIndex, c.segments[i].start);
      EXPECT_EQ(summary->segments[i].endTokenIndex, c.segments[i].end);
      EXPECT_DOUBLE_EQ(summary->segments[i].confidence, c.segments[i].confidence);
    }
  }
}

}  // namespace
}  // namespace vk
