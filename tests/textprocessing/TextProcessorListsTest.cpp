/*
 * Checks how spoken list markers become numbered lines, and how markers that speech recognition
 * got wrong are repaired. Formatting includes the repair, as its last two cases show, while the
 * second test calls the repair alone to pin down when it must leave the text as it is.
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

// A marker needs words after it, so a trailing "number two" stays as spoken. A space before a
// marker is kept ahead of the line break. A lone "number one" starts a list, but "number two"
// alone does not.
TEST(TextProcessorListsTest, Formatting) {
  const std::vector<Case> cases = {
      {"number one apples number two pears", "1. apples \n2. pears"},
      {"Firstly, eggs. Secondly, milk.", "1. eggs.\n2. milk."},
      {"first, eggs, second, milk", "1. eggs,\n2. milk"},
      {"the first time", "the first time"},
      {"first the second time", "first the second time"},
      {"please call number two", "please call number two"},
      {"number one apples", "1. apples"},
      {"number one apples number two", "1. apples number two"},
      {"Shopping list: number one bread number two milk", "Shopping list: \n1. bread \n2. milk"},
      {"Number 1: tea, number 10 coffee", "1. tea,\n10. coffee"},
      {"\nnumber one a number two b", "\n1. a \n2. b"},
      {"1. eggs 2. milk", "1. eggs 2. milk"},
      {"number one x number two y number a b c d e", "1. x \n2. y \n10. a b c d e"},
      {"number one x number two y number three z number 94 things to do later number ten w",
       "1. x \n2. y \n3. z \n9. four things to do later \n10. w"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::formatNumberedLists(c.input), c.expected) << c.input;
}

// "number a" becomes "number 10 a" and "number 94" becomes "number 9 four", keeping the misheard
// word as text. Both depend on the markers around them and on enough words following: "eggs and
// milk too" after 94 is repaired, "eggs milk" is not. An existing tenth marker blocks the first
// repair and is required for the second.
TEST(TextProcessorListsTest, RepairOfMisheardMarkers) {
  const std::vector<Case> cases = {
      // "number a": only in a long list, only once, with words after it.
      {"number nine x number a b c d e", "number nine x number 10 a b c d e"},
      {"number one x number two y number a b c", "number one x number two y number a b c"},
      {"number nine x number a b c d e number a f", "number nine x number a b c d e number a f"},
      {"number nine x number ten y number a b c d e", "number nine x number ten y number a b c d e"},
      {"I have number a lot of things to say", "I have number a lot of things to say"},
      // "number 94": needs a tenth marker and no ninth.
      {"number 94 apples and pears and more number ten w", "number 9 four apples and pears and more number ten w"},
      {"number 8 bread number 94 eggs and milk too number 10 jam",
       "number 8 bread number 9 four eggs and milk too number 10 jam"},
      {"number 8 bread number 94 eggs milk number 10 jam", "number 8 bread number 94 eggs milk number 10 jam"},
      {"number nine x number 94 y number ten z", "number nine x number 94 y number ten z"},
      {"number one x number two y number three z number 94 w", "number one x number two y number three z number 94 w"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextProcessor::repairMisheardListMarkers(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vk
