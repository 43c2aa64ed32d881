#include "finalization/EchoStripper.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(EchoStripperTest, CollapsesEchoedWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"word", "word"},
      {"  word  ", "  word  "},
      {"the the cat", "the cat"},
      {"I I. Went", "I. Went"},
      {"Yes, yes", "Yes,"},
      {"Yes yes,", "yes,"},
      {"ok OK ok.", "ok."},
      {"no, no", "no,"},
      {"a b a", "a b a"},
      {"stop stop, STOP! now now", "STOP! now"},
      // Whitespace before each kept word and after the last one stays as it was.
      {"  a\tb  b\n", "  a\tb\n"},
      {"go\u00A0go", "go"},
      {"\u00C9COLE \u00E9cole", "\u00C9COLE"},
      {"Cafe\u0301 caf\u00E9", "Cafe\u0301"},
      {"don't dont", "don't dont"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EchoStripper::strip(text), expected) << text;
}

}  // namespace
}  // namespace vk
