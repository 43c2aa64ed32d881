#include <gtest/gtest.h>

#include "recognition/RecognizerTextHelpers.h"

namespace vk {
namespace {

TEST(RecognizerTextHelpersTest, AllUppercase) {
  const std::pair<const char*, bool> cases[] = {
      {"NASA", true},   {"NASA1", false}, {"", true},     {"NASA ESA", false}, {"Nasa", false},
      {"ÉCOLE", true},  {"STRASSE", true}, {"ß", false},   {"A.", false},       {"ǅ", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(isAllUppercase(text), expected) << text;
}

struct JoinCase {
  const char* base;
  const char* addition;
  std::optional<std::string> expected;
};

TEST(RecognizerTextHelpersTest, JoinWithWordOverlap) {
  const JoinCase cases[] = {
      {"good morning", "Morning, everyone", "good morning everyone"},
      {"hello there", "there how are you", "hello there how are you"},
      {"we met at noon", "at noon", "we met at noon"},           // the whole addition overlaps
      {"one two", "three four", std::nullopt},                    // nothing shared
      {"", "three", std::nullopt},
      {"a b", "  ", std::nullopt},
      {"say it ...", "... again", "say it ... again"},            // punctuation-only words match each other
      {"a b c d e f g h", "a b c d e f g h i", "a b c d e f g h i"},  // eight words deep
      {"x a b c d e f g h i", "a b c d e f g h i j", std::nullopt},   // nine words is one too many
  };
  for (const auto& c : cases) EXPECT_EQ(joinWithWordOverlap(c.base, c.addition), c.expected) << c.base << " | " << c.addition;
}

struct MergeCase {
  const char* first;
  const char* second;
  const char* expected;
};

TEST(RecognizerTextHelpersTest, MergeWithPrefix) {
  const MergeCase cases[] = {
      {"Hello world.", "world is big", "Hello world. is big"},
      {"", "  a ", "  a "},             // an empty prefix keeps the current text as it is
      {"a", "", "a"},
      {" Hello ", "Hello there", "Hello there"},  // the current text already begins with it
      {"Hello there", "there", "Hello there"},     // the prefix already ends with it
      {"one two", "three four", "one two three four"},
      {"a b c d e f g h i", "a b c d e f g h i", "a b c d e f g h i"},
      {"x a b c d e f g h i", "a b c d e f g h i j", "x a b c d e f g h i a b c d e f g h i j"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeWithPrefix(c.first, c.second), c.expected) << c.first << " | " << c.second;
}

TEST(RecognizerTextHelpersTest, AppendSegment) {
  const MergeCase cases[] = {
      {"a b c", "b c", "a b c"},
      {"a b", "a b c d", "a b c d"},
      {"good morning", "Morning, everyone", "good morning everyone"},
      {" kept as is ", "   ", " kept as is "},
      {"", " new ", "new"},
      {"same", " same ", "same"},
      {"first part", "second part", "first part second part"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendSegment(c.first, c.second), c.expected) << c.first << " | " << c.second;
}

TEST(RecognizerTextHelpersTest, PrefixAndSuffixGoByWholeCharacters) {
  // "e" is not a prefix of "é" written as e + combining accent: the join adds a space.
  EXPECT_EQ(mergeWithPrefix("e", "e\xCC\x81t\xC3\xA9"), "e e\xCC\x81t\xC3\xA9");
  // A lone accent is not a suffix of "xé" written decomposed.
  EXPECT_EQ(appendSegment("xe\xCC\x81", "\xCC\x81"), "xe\xCC\x81 \xCC\x81");
}

TEST(RecognizerTextHelpersTest, ShortFragment) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},     {"   \n", true}, {"a", true},   {"ab", true},  {"a b", false},
      {"abc", false}, {"1.", true},    {"12", true},  {"123", false}, {"??", true},
      {"½ ¾", false},  // numbers of any kind count
  };
  for (auto [text, expected] : cases) EXPECT_EQ(isShortFragment(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace vk
