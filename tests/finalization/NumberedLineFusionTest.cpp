/*
 * Tests how two numbered lists, a primary and a classic one, become a single list. numberedLines
 * reads a text into items keyed by their number, fuseLines takes two such maps and picks one item
 * per number, and fuseNumberedLines goes from two texts to one joined text, or gives nothing when
 * either list is too short. The primary side is favoured on close scores, so the rows are built
 * around the exact point where the classic item starts to win.
 */
#include <gtest/gtest.h>

#include "finalization/NumberedLineFusion.h"

namespace vk {
namespace {

TEST(NumberedLineFusionTest, NumberedLinesFollowTheLinePattern) {
  struct Case {
    const char* name;
    std::string text;
    NumberedLines expected;
  };
  // The result is keyed by number, which is why a repeated number replaces the earlier item and
  // "07." lands under 7. The number needs ASCII digits at the start of a line, after optional
  // indent, and a dot. The item is trimmed, which also removes the carriage return of a CR LF
  // line.
  const std::vector<Case> cases = {
      {"plain list", "1. eggs\n2. milk\n3. bread", {{1, "eggs"}, {2, "milk"}, {3, "bread"}}},
      {"indent, no space after the dot, trailing spaces",
       "  4.apples  \n\t5.   pears\t",
       {{4, "apples"}, {5, "pears"}}},
      {"the dot of a decimal is the item's dot", "1.5 kg of flour", {{1, "5 kg of flour"}}},
      {"three digits are no item", "100. items", {}},
      {"a later line with the same number wins", "2. first\n2. second", {{2, "second"}}},
      {"leading zeros are dropped", "07. seven", {{7, "seven"}}},
      {"the number starts the line", "see 3. three\n3) no dot", {}},
      {"digits of other scripts do not parse", "\u0661. one", {}},
      {"CR LF lines", "1. a\r\n2. b\r\n", {{1, "a"}, {2, "b"}}},
      {"text around the list", "Shopping:\n1. eggs\nthanks", {{1, "eggs"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DualEngineMerger::numberedLines(c.text), c.expected) << c.name;
}

TEST(NumberedLineFusionTest, FuseLinesTakesTheBetterItemAndKeepsPrimaryOnNearTies) {
  struct Case {
    const char* name;
    NumberedLines primary;
    NumberedLines classic;
    std::vector<std::string> lines;
    // True when at least one line was added and each added line came from the classic side; an
    // empty result is therefore false.
    bool usedClassicOnly;
  };
  // The classic item has to score strictly higher than the primary with its bonus. Extra words
  // count 0.04 each: three give 0.12 against 0.08 and win. Against "get milk." the bar is 0.14,
  // bonus plus full stop, which four more words pass with 0.16.
  const std::vector<Case> cases = {
      {"items only one side has come from that side",
       {{1, "one"}, {2, "two"}, {3, "three"}},
       {{2, "two"}, {3, "three"}, {4, "four"}},
       {"1. one", "2. two", "3. three", "4. four"},
       false},
      // The full stop earns 0.06, the primary keeps 0.08.
      {"a full stop alone does not beat the primary", {{1, "buy milk"}}, {{1, "Buy milk."}}, {"1. buy milk"}, false},
      // A stutter drops quality to 0 against 1 for the classic item.
      {"a clearly better classic item wins", {{1, "buy buy milk"}}, {{1, "buy oat milk"}}, {"1. buy oat milk"}, true},
      // Two more words add 0.08: a tie, which the primary keeps.
      {"an exact tie stays primary", {{1, "get milk"}}, {{1, "get more milk now"}}, {"1. get milk"}, false},
      {"a full stop tips a tie to classic",
       {{1, "get milk"}},
       {{1, "get more milk now."}},
       {"1. get more milk now."},
       true},
      {"four more words outweigh the primary's full stop",
       {{1, "get milk."}},
       {{1, "get more milk right now please"}},
       {"1. get more milk right now please"},
       true},
      {"three more words beat the primary",
       {{1, "get milk"}},
       {{1, "get more milk right now"}},
       {"1. get more milk right now"},
       true},
      {"an item without words scores nothing", {{1, "..."}}, {{1, "eggs"}}, {"1. eggs"}, true},
      {"empty items add no line", {{1, ""}, {2, "two"}}, {{1, ""}, {3, ""}}, {"2. two"}, false},
      {"nothing added is not classic-only", {{1, ""}}, {{1, ""}}, {}, false},
      {"items are trimmed", {{1, "  one  "}}, {}, {"1. one"}, false},
  };
  for (const auto& c : cases) {
    const FusedLines fused = DualEngineMerger::fuseLines(c.primary, c.classic);
    EXPECT_EQ(fused.lines, c.lines) << c.name;
    EXPECT_EQ(fused.usedClassicOnly, c.usedClassicOnly) << c.name;
  }
}

TEST(NumberedLineFusionTest, FusionNeedsThreeItemsOnBothSides) {
  struct Case {
    const char* name;
    std::string primary;
    std::string classic;
  };
  // Distinct numbers are counted, not lines: a text with lines numbered 1, 1 and 2 has two items,
  // so there is no fusion.
  const std::vector<Case> cases = {
      {"two primary items", "1. a\n2. b", "1. a\n2. b\n3. c"},
      {"two classic items", "1. a\n2. b\n3. c", "1. a\n2. b"},
      {"blank primary", " \n ", "1. a\n2. b\n3. c"},
      {"no list at all", "just words", "more words"},
      {"repeated numbers count once", "1. a\n1. b\n2. c", "1. a\n2. b\n3. c"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DualEngineMerger::fuseNumberedLines(c.primary, c.classic)) << c.name;
}

TEST(NumberedLineFusionTest, FusedTextJoinsLinesWithLineFeeds) {
  // Item 1 comes from the classic text because of the stutter, items 2 and 3 stay primary, and
  // item 4 exists on the classic side alone. That mix makes usedClassicOnly false. The line feed
  // that closes the primary text is not carried over.
  const auto fused = DualEngineMerger::fuseNumberedLines("  1. buy buy milk\n2. eggs\n3. bread\n",
                                                         "1. buy oat milk\n2. eggs.\n3. bread\n4. jam");
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->text, "1. buy oat milk\n2. eggs\n3. bread\n4. jam");
  EXPECT_EQ(fused->mode, "numbered_line_fusion");
  EXPECT_FALSE(fused->usedClassicOnly);

  // Each primary item here is one word repeated, so the classic text wins all three lines.
  const auto classicOnly =
      DualEngineMerger::fuseNumberedLines("1. a a a\n2. b b b\n3. c c c", "1. apples\n2. bananas\n3. cherries");
  ASSERT_TRUE(classicOnly);
  EXPECT_EQ(classicOnly->text, "1. apples\n2. bananas\n3. cherries");
  EXPECT_TRUE(classicOnly->usedClassicOnly);
}

}  // namespace
}  // namespace vk
