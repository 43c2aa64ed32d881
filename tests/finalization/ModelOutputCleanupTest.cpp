/*
 * Feeds model answers and dictated sentences to three text helpers and compares the results with
 * fixed tables. cleanModelOutput takes a whole answer and returns it without paired marks, echoed
 * placeholder patterns, surplus blank lines and outer whitespace. spokenListNumberValue turns one
 * token into a number or an empty optional, and isFragmentedNumberedList judges a whole sentence.
 * The tests share no state, so a row can be added without regard to the others.
 */
#include "finalization/ModelOutputCleanup.h"

#include <gtest/gtest.h>

namespace vk::proofreading {
namespace {

struct CleanCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(ModelOutputCleanupTest, CleanModelOutput) {
  // The echo rows differ from a real placeholder by the literal [0-9]+ in the middle: VKTERM4END
  // carries an actual number and has to survive, because term restoration needs it. Removing an
  // echo takes out just its own characters, so the spaces or line feeds on both sides remain, as
  // in "Keep  safe." with its two spaces.
  const CleanCase cases[] = {
      {"bold marks", "**Hello** there", "Hello there"},
      {"underscore marks", "a __big__ deal", "a big deal"},
      {"code marks", "`ls` works", "ls works"},
      {"blank line runs become one blank line", "one\n\n\n\ntwo", "one\n\ntwo"},
      {"one blank line stays", "one\n\ntwo", "one\n\ntwo"},
      {"an echo line alone becomes empty", "VKTERM[0-9]+END", ""},
      {"an escaped echo line", "  vkterm \\[0-9\\]\\+ end  ", ""},
      {"an echo inside a sentence", "Keep VKTERM[0-9]+END safe.", "Keep  safe."},
      {"an echo line between lines keeps the break", "Hi.\nVKTERM[0-9]+END\nBye.", "Hi.\n\nBye."},
      {"a real placeholder is kept", "Call VKTERM4END now", "Call VKTERM4END now"},
      {"single asterisks stay", "*note* this", "*note* this"},
      {"marks across lines stay", "**a\nb**", "**a\nb**"},
      {"a code fence line stays", "```\ncode\n```", "```\ncode\n```"},
      {"trimmed", "  \n Hello. \n", "Hello."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanModelOutput(c.text), c.expected) << c.name;
}

TEST(ModelOutputCleanupTest, SpokenListNumberValue) {
  EXPECT_EQ(spokenListNumberValue("one"), 1);
  EXPECT_EQ(spokenListNumberValue("Seven"), 7);
  EXPECT_EQ(spokenListNumberValue("TEN"), 10);
  EXPECT_EQ(spokenListNumberValue("4"), 4);
  EXPECT_EQ(spokenListNumberValue("10"), 10);
  // EXPECT_FALSE asks whether the optional is empty, so a result holding 0 for "0" would fail
  // here.
  EXPECT_FALSE(spokenListNumberValue("eleven"));
  EXPECT_FALSE(spokenListNumberValue("0"));
  EXPECT_FALSE(spokenListNumberValue(""));
}

struct FragmentCase {
  const char* text;
  bool expected;
};

TEST(ModelOutputCleanupTest, IsFragmentedNumberedList) {
  // A lone marker needs five words before it and two after; with two markers, four words before
  // are enough, as in the row with four and six. Gaps between the numbers are fine, falling
  // numbers are not.
  const FragmentCase cases[] = {
      {"so the plan is simple number four buy milk", true},
      {"so the plan is simple number one buy milk", false},
      {"so the plan is simple number ten buy milk", false},
      {"the plan is simple number four buy milk", false},        // four words before
      {"so the plan is simple number four milk", false},         // one word after
      {"so the plan is simple Number Seven buy milk", true},     // any case
      {"so the plan is simple numberseven buy milk", true},      // no space needed
      {"so the plan is simple renumber seven buy milk", false},  // word boundary
      {"so the plan is number five eggs then number four buy milk", false},  // decreasing
      {"so the plan is number four eggs then number six buy milk", true},
      {"so the plan is number four eggs then number ten buy milk", true},
      {"so the plan is number ten eggs then number ten buy milk", false},  // needs one of 4 to 9
      {"so plan is number four then number five buy milk", false},  // three words before
      {"the plan is number four eggs then number three buy milk", false},
      {"a b c d number four e f number five g h number six i j number seven k l", false},
      {"1. First item\n2. Second number four thing to do today", false},
      {"no markers here at all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFragmentedNumberedList(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vk::proofreading
