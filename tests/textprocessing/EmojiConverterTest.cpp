/*
 * Passes text through EmojiConverter::convert and compares the whole returned string, so spacing
 * and untouched words count as much as the emoji. One test walks a table of phrases, the other
 * puts emoji on both sides of a spoken name.
 */
#include "textprocessing/EmojiConverter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// "thumbs up" converts by itself while "fire" needs the word "emoji" after it, and "firework
// emoji" shows that a name must match as a whole word. "pizza emoji" keeps its last word because
// nothing in it converted.
TEST(EmojiConverterTest, SpokenNames) {
  const std::vector<Case> cases = {
      {"fire emoji", "\U0001F525"},
      {"Fire Emoji", "\U0001F525"},
      {"fire", "fire"},
      {"thumbs up", "\U0001F44D"},
      {"thumbs up emoji", "\U0001F44D"},
      {"I want a hot dog", "I want a \U0001F32D"},
      {"red heart emoji", "\u2764\uFE0F"},
      {"heart emoji", "\u2764\uFE0F"},
      {"100 emoji", "\U0001F4AF"},
      {"pizza emoji", "pizza emoji"},
      {"firework emoji", "firework emoji"},
      {"great job \U0001F44D emoji", "great job \U0001F44D"},
      {"heart \u2764\uFE0F", "\u2764\uFE0F"},
      {"red heart \u2764\uFE0F", "red \u2764\uFE0F"},
      // A left-over "emoji" at the very end goes once something changed.
      {"thumbs up well done emoji", "\U0001F44D well done"},
      {"so fire emoji  and\n\nmore", "so \U0001F525 and\n\nmore"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EmojiConverter::convert(c.input), c.expected) << c.input;
}

TEST(EmojiConverterTest, PositionsSurviveCharactersOutsideTheBasicPlane) {
  // U+1F600 is one code point but two UTF-16 units and four UTF-8 bytes, so offsets counted in the
  // wrong unit would misplace the replacements that follow it.
  EXPECT_EQ(EmojiConverter::convert("\U0001F600 star emoji \U0001F600 sad face"),
            "\U0001F600 \u2B50 \U0001F600 \U0001F622");
}

}  // namespace
}  // namespace vk
