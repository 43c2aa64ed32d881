/*
 * Pins down a word-level text diff, from splitting and word equality up to the reported changes.
 * Equality ignores letter case and Unicode composition but not accents, and the similarity, table
 * and change expectations all rely on case being ignored. The table cases fix the prefix lengths,
 * and the change cases fix the resulting runs, including how ties fall.
 */
#include "textprocessing/WordDiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk {
namespace {

using ::testing::ElementsAre;
using WordDiff::Change;

TEST(WordDiffTest, WordsSplitAtAnyWhitespaceAndDropEmptyPieces) {
  // The no-break space takes two bytes in UTF-8, so splitting on ASCII whitespace alone would
  // leave "three" and "four" joined.
  EXPECT_THAT(WordDiff::words("  one\ttwo\n\nthree\u00a0four  "), ElementsAre("one", "two", "three", "four"));
  EXPECT_TRUE(WordDiff::words(" \n\t ").empty());
  EXPECT_TRUE(WordDiff::words("").empty());
}

TEST(WordDiffTest, SimilarityIsSharedDistinctWordsOverTheLargerSet) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // Two empty texts score 0, not 1, so there is no 0/0. In the alpha row 4 words are shared and
  // the larger set has 6, giving 4/6.
  const Case cases[] = {
      {"", "", 0},
      {"", "one two", 0},
      {"one two three", "ONE Two three", 1},
      {"the the the cat", "the cat", 1},                 // repeats count once
      {"alpha beta gamma delta", "alpha beta gamma delta epsilon zeta", 4.0 / 6},
      {"one two three four", "five six seven four", 0.25},
      {"word.", "word", 0},                             // punctuation is part of the word
      {"cafe\u0301", "caf\u00e9", 1},                   // canonically equivalent spellings
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_DOUBLE_EQ(WordDiff::similarity(c.a, c.b), c.expected);
    // Dividing by the larger set makes the score independent of argument order.
    EXPECT_DOUBLE_EQ(WordDiff::similarity(c.b, c.a), c.expected);
  }
}

TEST(WordDiffTest, LcsTableComparesIgnoringCase) {
  // Cell [i][j] is the longest common subsequence of the first i old and first j new words, so row
  // 0 and column 0 are zero. Here [2][3] is 2, for "a" and "b".
  const auto table = WordDiff::lcsTable({"A", "b"}, {"a", "c", "B"});
  // A fatal check, because the lines below index rows that must exist.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_THAT(table[0], ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(table[1], ElementsAre(0, 1, 1, 1));
  EXPECT_THAT(table[2], ElementsAre(0, 1, 1, 2));
}

TEST(WordDiffTest, ChangesAreTheRunsOfDifferentWordsInTextOrder) {
  struct Case {
    const char* oldText;
    const char* newText;
    std::vector<Change> expected;
  };
  // For "a b" to "b a", the last words differ and both neighbouring cells hold 1. Taking new "a"
  // first leaves "b" matched, then old "a" is removed.
  const Case cases[] = {
      {"", "", {}},
      {"same words here", "same words here", {}},
      {"Hello there World", "hello THERE world", {}},  // letter case alone is no change
      {" \n", "  new text ", {{"", "  new text "}}},   // whole new text, unchanged
      {" old text\n", "", {{" old text\n", ""}}},
      {"we use docker daily", "we use Kubernetes daily", {{"docker", "Kubernetes"}}},
      {"ask jon smith today", "ask Jonsmith today", {{"jon smith", "Jonsmith"}}},
      {"send it to the team", "send it to team", {{"the", ""}}},
      {"one two", "zero one two three", {{"", "zero"}, {"", "three"}}},
      {"first  second\tthird", "first  SECOND third fourth", {{"", "fourth"}}},
      {"a b c d", "a x c y", {{"b", "x"}, {"d", "y"}}},
      {"red green blue", "Red Green", {{"blue", ""}}},
      // On a tie the walk back takes the new word first.
      {"a b", "b a", {{"a", ""}, {"", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.oldText) + " -> " + c.newText);
    EXPECT_EQ(WordDiff::changes(c.oldText, c.newText), c.expected);
  }
}

TEST(WordDiffTest, SameWordIgnoresCaseAndComposition) {
  EXPECT_TRUE(WordDiff::sameWord("CAF\u00c9", "cafe\u0301"));
  EXPECT_FALSE(WordDiff::sameWord("cafe", "café"));
}

}  // namespace
}  // namespace vk
