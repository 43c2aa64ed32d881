/*
 * Checks the passes that tidy dictated speech: removing fillers, collapsing repeats and applying
 * spoken corrections, plus the search for a clause boundary. The passes are called one by one on
 * plain strings, so the expected texts show a single pass, with the spacing and punctuation it
 * leaves.
 */
#include "textprocessing/TextProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(TextProcessorCleanupTest, Fillers) {
  const std::vector<Case> cases = {
      {"um I think, like, it works you know", "I think, it works"},
      {"Basically yes", "yes"},
      {"ummm", "ummm"},
      {"you know what I mean it works", "it works"},
      {"well, UH, fine", "well, fine"},
      {"I like it", "I like it"},
      {"umbrella", "umbrella"},
      {"\tum\n", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::removeFillers(c.input), c.expected) << c.input;
}

// The last copy of a repeat is kept, so "Hello hello" gives "hello"; punctuation between the
// copies prevents the collapse. Composed and decomposed accents count as equal.
TEST(TextProcessorCleanupTest, Repeats) {
  const std::vector<Case> cases = {
      {"the the the cat", "the cat"},
      {"I think I think so", "I think so"},
      {"yes, yes", "yes, yes"},
      {"Hello hello", "hello"},
      {"Hello, hello!", "Hello, hello!"},
      {"go go, now", "go, now"},
      {"  single  ", "  single  "},
      {"a  b ", "a b"},
      {"line\nend line\nend", "line\nend"},
      {"Caf\u00E9 cafe\u0301", "cafe\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::collapseRepeats(c.input), c.expected) << c.input;
}

// Without a comma before the trigger, the item just before it is replaced: "12 pm sorry 1 pm"
// leaves "1 pm". With one, the clause before it goes: "milk, eggs, no wait, bread" gives "milk,,
// bread".
TEST(TextProcessorCleanupTest, SelfCorrections) {
  const std::vector<Case> cases = {
      {"meet at five no wait six", "meet at six"},
      {"meet at 5pm, no wait, 6pm", ", 6pm"},
      {"milk, eggs, no wait, bread", "milk,, bread"},
      {"I'm sorry for the delay", "for the delay"},
      {"Actually, it works", ", it works"},
      {"sorry", ""},
      {"call at ten I mean 11", "call at 11"},
      {"lunch at 12 pm sorry 1 pm", "lunch at 1 pm"},
      {"meet at five no wait six actually seven", "meet at seven"},
      // The later correction already took the earlier trigger: the words
      // after it stay.
      {"a, b no wait c actually the final words here", "the final words here"},
      {"nothing to fix  here ", "nothing to fix here"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::applySelfCorrections(c.input), c.expected) << c.input;
}

// The second argument is an exclusive end: with 4, the period at index 4 is skipped and the comma
// at 1 is found. An end beyond the text is accepted.
TEST(TextProcessorCleanupTest, LastClauseBoundary) {
  EXPECT_EQ(TextProcessor::lastClauseBoundary(u"a, b. c"), 4u);
  EXPECT_EQ(TextProcessor::lastClauseBoundary(u"a, b. c", 4), 1u);
  EXPECT_EQ(TextProcessor::lastClauseBoundary(u"a\nb", 100), 1u);
  EXPECT_EQ(TextProcessor::lastClauseBoundary(u"abc", 2), std::nullopt);
  EXPECT_EQ(TextProcessor::lastClauseBoundary(u"", 0), std::nullopt);
}

}  // namespace
}  // namespace vk
