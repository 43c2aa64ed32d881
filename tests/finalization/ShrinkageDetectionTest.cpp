/*
 * Checks when a shorter incoming transcript is flagged as having lost text already committed. A
 * table of cases runs through one stateless-looking call, and the whole result is compared, so the
 * counts must be right even where nothing is flagged. A second test fixes the trigger strings for
 * the two kinds.
 */
#include "finalization/ResultMerger.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

struct ShrinkageCase {
  const char* name;
  std::string committed;
  std::string incoming;
  bool skip;
  // In order: flagged, kind, committed and incoming characters, committed and incoming words, then
  // words dropped, which goes negative when the incoming text has more (2 - 4 = -2).
  ShrinkageCheckResult expected;
};

constexpr auto kLength = ShrinkageKind::length;
constexpr auto kPrefix = ShrinkageKind::prefix;

TEST(ShrinkageDetectionTest, DetectShrinkage) {
  // Rows work in pairs around a limit: 5 of 12 characters is flagged by length, but 13 of 27 with
  // different words is not. Surrounding whitespace is not counted, so blank text has length 0.
  const std::vector<ShrinkageCase> cases = {
      {"less than half as long", "Hello world.", "Hello", false, {true, kLength, 12, 5, 2, 1, 1}},
      {"word prefix with three dropped", "one two three four five six", "one two three", false,
       {true, kPrefix, 27, 13, 6, 3, 3}},
      {"two dropped words are not enough", "one two three four five six", "one two three four", false,
       {false, std::nullopt, 27, 18, 6, 4, 2}},
      {"a finished sentence mostly kept is protected",
       "Extraordinarily complicated circumstances a b c.", "Extraordinarily complicated circumstances", false,
       {false, std::nullopt, 48, 41, 6, 3, 3}},
      {"the same without its full stop", "Extraordinarily complicated circumstances a b c",
       "Extraordinarily complicated circumstances", false, {true, kPrefix, 47, 41, 6, 3, 3}},
      {"words split at apostrophes, compared without case", "Don't stop me now, please, ok", "DON'T, stop me",
       false, {true, kPrefix, 29, 14, 7, 4, 3}},
      {"different words", "one two three four five six", "one too three", false,
       {false, std::nullopt, 27, 13, 6, 3, 3}},
      {"longer incoming text", "one two", "one two three four", false, {false, std::nullopt, 7, 18, 2, 4, -2}},
      {"empty incoming text", "Hello there friend", "  ", false, {true, kLength, 18, 0, 3, 0, 3}},
      {"characters are graphemes", "👍🏽👍🏽👍🏽👍🏽", " 👍🏽\n", false,
       {true, kLength, 4, 1, 0, 0, 0}},
      {"skip still counts", "Hello world.", "Hello", true, {false, std::nullopt, 12, 5, 2, 1, 1}},
      {"blank committed text", "  \n ", "Hello", false, {false, std::nullopt, 0, 5, 0, 1, -1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResultMerger::detectShrinkage(c.committed, c.incoming, c.skip), c.expected) << c.name;
}

// EXPECT_STREQ compares the characters, not the pointers.
TEST(ShrinkageDetectionTest, TriggerNames) {
  EXPECT_STREQ(shrinkageTrigger(ShrinkageKind::length), "LENGTH_SHRINKAGE");
  EXPECT_STREQ(shrinkageTrigger(ShrinkageKind::prefix), "PREFIX_SHRINKAGE");
}

}  // namespace
}  // namespace vk
