/*
 * Drives the text cleanup passes with tables of input and expected output. Most passes take a
 * string_view and return a string, so one helper runs them through a function pointer; the number
 * parser, the garble check and the regexes get tables or checks of their own. The first test runs
 * cleanUpFinalText, whose rows combine effects that the later tests pin down one pass at a time.
 * Only the sign-off test also watches the log, because stripping a sign-off leaves a log line.
 */
#include "finalization/FinalTextCleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "platform/Regex.h"

namespace vk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name tells
// which one failed.
void expectEach(std::string (*pass)(std::string_view), const std::vector<TextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(pass(c.text), c.expected) << c.name;
}

TEST(FinalTextCleanupTest, CleanUpFinalText) {
  expectEach(cleanUpFinalText, {
      {"extra dots after a list number", "1. . Buy milk", "1. Buy milk"},
      {"stray leading dot on each line", ". hello\n . world", "hello\nworld"},
      {"double period", "Done..Next", "Done. Next"},
      {"ellipsis stays", "Wait...", "Wait..."},
      {"space before clause punctuation", "red , green\t; blue  : done", "red, green; blue: done"},
      {"misheard list opening", "a lot of one buy eggs and milk today", "1. buy eggs and milk today"},
      {"misheard opening with too few words", "a lot of one buy eggs", "a lot of one buy eggs"},
      {"one numbered line is not a list", "ok\n1. take the bins out", "ok\n1. take the bins out"},
      {"spoken number phrases", "number one eggs number two milk", "1. eggs 2. milk"},
      {"spoken number phrase after a written item", "1. eggs number two milk", "1. eggs 2. milk"},
      {"spoken markers", "Buy one. eggs two: milk", "Buy 1.  eggs 2.  milk"},
      {"one spoken marker alone", "I want one. That is all", "I want one. That is all"},
      {"doubled item numbers", "1. 1. Milk\n2. 2. Eggs", "1. Milk\n2. Eggs"},
      {"missing first item", "Pick up the groceries today\n2. Call mom\n3. Pay rent",
       "1. Pick up the groceries today\n2. Call mom\n3. Pay rent"},
      {"garbled line before the list", ".... 3.3.\n1. Buy milk\n2. Eggs", "1. Buy milk\n2. Eggs"},
      {"real sentence before the list stays", "Here is the plan\n1. Buy milk\n2. Eggs",
       "Here is the plan\n1. Buy milk\n2. Eggs"},
      {"empty", "", ""},
  });
}

// Five words after the opening are enough to convert, three are not. The opening must match in
// case and be followed by a space, and a numbered line already in the text blocks the conversion.
// Blank input comes back with its spaces.
TEST(FinalTextCleanupTest, ConvertMisheardListOpening) {
  expectEach(convertMisheardListOpening, {
      {"a lot of one", "a lot of one buy eggs and milk today", "1. buy eggs and milk today"},
      {"edge punctuation trimmed", "  in the one - wash the car now please. ", "1. wash the car now please"},
      {"arounds", "arounds clean the garage this weekend", "1. clean the garage this weekend"},
      {"three words are too few", "same one wash the car", "same one wash the car"},
      {"case-sensitive opening", "In the one wash the car now please", "In the one wash the car now please"},
      {"opening must be followed by space", "in the one, wash the car now please",
       "in the one, wash the car now please"},
      {"a list line already exists", "a lot of one buy eggs\n1. more things to buy",
       "a lot of one buy eggs\n1. more things to buy"},
      {"blank", "  ", "  "},
  });
}

// What precedes the first numbered line goes only if it looks like debris: "ok" is dropped, "So
// here is the list" is kept. The list need not start at 1.
TEST(FinalTextCleanupTest, DropJunkBeforeFirstListItem) {
  expectEach(dropJunkBeforeFirstListItem, {
      {"list at the start", "1. a\n2. b", "1. a\n2. b"},
      {"no list", "no list here", "no list here"},
      {"misheard opening before item 1", "a lot of one\n1. Buy\n2. Eggs", "1. Buy\n2. Eggs"},
      {"non-ASCII letter", "\u00E9.\n1. x\n2. y", "1. x\n2. y"},
      {"many full stops", "x. . . .\n2. x\n3. y", "2. x\n3. y"},
      {"few pieces", "ok\n2. x\n3. y", "2. x\n3. y"},
      {"three short pieces stay", "a, b, 7\n2. x", "a, b, 7\n2. x"},
      {"words stay", "So here is the list\n1. x\n2. y", "So here is the list\n1. x\n2. y"},
  });
}

// The whole token must be a number from 1 to 10, as digits or as an English word in any case. A
// leading zero or plus is accepted, trailing characters are not, and a value too large for an int
// gives nullopt.
TEST(FinalTextCleanupTest, ListNumberValue) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"1", 1},         {"10", 10},       {"03", 3},    {"+3", 3},          {"0", std::nullopt},
      {"11", std::nullopt}, {"-3", std::nullopt}, {"3.", std::nullopt}, {"1 ", std::nullopt},
      {"Three", 3},     {"TEN", 10},      {"eleven", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(listNumberValue(token), expected) << token;
}

// A bare marker is replaced by "1. " and the space after it survives, so "One: milk" gets two
// spaces. A "number one" phrase takes its spacing along and gets one.
TEST(FinalTextCleanupTest, ConvertSpokenListMarkers) {
  expectEach(convertSpokenListMarkers, {
      {"markers at line starts", "One: milk\nTWO. eggs", "1.  milk\n2.  eggs"},
      {"number phrases swallow their spacing", "number one milk number 2: eggs", "1. milk 2. eggs"},
      {"marker needs its mark", "one milk two eggs", "one milk two eggs"},
      {"inside a word is no marker", "phone. gone.", "phone. gone."},
  });
}

TEST(FinalTextCleanupTest, IsGarbledLine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {".... 3.3.", true},
      {"Buy milk", false},
      {"?!?!", true},
      {"a.b.c.", true},
      {"Hello, world.", false},
      {"Wait.... what", false},
      {"Caf\u00E9.... menu", true},
      {"Note.... ok!", true},
      {"   ", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isGarbledLine(text), expected) << text;
}

// Applies when the numbering starts at 2 with text before it. A leading "and then" and the
// trailing comma are removed before "1. " is put in front; a two-word or garbled opening is left
// alone.
TEST(FinalTextCleanupTest, InsertMissingFirstListItem) {
  expectEach(insertMissingFirstListItem, {
      {"opening becomes item 1", "Pick up the groceries today\n2. Call mom",
       "1. Pick up the groceries today\n2. Call mom"},
      {"connective and edges dropped", "and then call the bank first,\n2. Pay rent",
       "1. call the bank first\n2. Pay rent"},
      {"too short", "Call mom\n2. Pay rent", "Call mom\n2. Pay rent"},
      {"list starts at 1", "Some words before it\n1. a\n2. b", "Some words before it\n1. a\n2. b"},
      {"nothing before item 2", "2. Pay rent", "2. Pay rent"},
      {"garbled opening", "q.... 1.2. y z w\n2. Pay rent", "q.... 1.2. y z w\n2. Pay rent"},
  });
}

// A preamble is dropped only when a later line starts with a list number. In "?! 1. Milk" the
// number is not at a line start, so nothing is removed.
TEST(FinalTextCleanupTest, DropGarbledPreamble) {
  expectEach(dropGarbledPreamble, {
      {"garbled line dropped", ".... 3.3.\n1. Buy milk\n2. Eggs", "1. Buy milk\n2. Eggs"},
      {"garbled lines with an empty one", "?!\n\n1. Milk ", "1. Milk"},
      {"real preamble stays", "Shopping list for today\n1. Milk", "Shopping list for today\n1. Milk"},
      {"list on the first line", "1. Milk\n2. Eggs", "1. Milk\n2. Eggs"},
      {"one line", "?! 1. Milk", "?! 1. Milk"},
      {"no list line", "?!\nhello", "?!\nhello"},
  });
}

TEST(FinalTextCleanupTest, StripTrailingSignOff) {
  testing::LogCapture log;
  // The suffix is 10 characters, so these texts are 40 and 41 long, one on each side of the length
  // at which stripping begins.
  const std::string exactly40 = std::string(30, 'a') + " thank you";
  const std::string exactly41 = std::string(31, 'a') + " thank you";
  ASSERT_EQ(exactly40.size(), 40u);

  EXPECT_EQ(stripTrailingSignOff(exactly40), exactly40);
  EXPECT_EQ(stripTrailingSignOff("Thank you for watching."), "Thank you for watching.");
  EXPECT_THAT(log.lines(), IsEmpty());

  // The full stop before the sign-off and the spaces after it go too, so the result ends in "now".
  const std::string text = "The quarterly report is ready for review now. Thank you for watching.  ";
  EXPECT_EQ(stripTrailingSignOff(text), "The quarterly report is ready for review now");
  EXPECT_EQ(stripTrailingSignOff(exactly41), std::string(31, 'a'));
  // One line per stripped text; the two calls that changed nothing logged nothing.
  EXPECT_THAT(log.lines(), ElementsAre("Finalize cleanup: stripped trailing Whisper hallucination",
                                       "Finalize cleanup: stripped trailing Whisper hallucination"));
  // Cleared so that the last check sees only the calls below.
  log.clear();

  // A sign-off that is half the text or more is the text itself.
  const std::string mostly = "So. Thank you for your attention!!!!!!!!!";
  // At 41 characters the text is past the length limit, so its being kept must come from the
  // sign-off's share of it.
  ASSERT_EQ(mostly.size(), 41u);
  EXPECT_EQ(stripTrailingSignOff(mostly), mostly);
  const std::string midway = "I said thank you for watching to everyone who came along today";
  EXPECT_EQ(stripTrailingSignOff(midway), midway);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// contains() searches for a match, so the pattern itself has to span the whole text: "thank you
// for the help" must fail although it begins with a filler.
TEST(FinalTextCleanupTest, SignOffOnlyRegexMatchesWholeFillerTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Thank you.", true},
      {"  bye-bye!", true},
      {"uh huh", true},
      {"\"Okay\"", true},
      {"- you -", true},
      {"Thanks for watching", true},
      {"thank you for the help", false},
      {"Hello there", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(signOffOnlyRegex().contains(text), expected) << text;
  // Compares addresses: both functions must return the same object, not equal copies.
  EXPECT_EQ(&silentCapturePhrasePattern(), &signOffOnlyRegex());
}

TEST(FinalTextCleanupTest, NumberedListLineRegexCountsListLines) {
  // Counted are "1. a", the indented "  2. b" and "10.\te". "3.c" lacks whitespace after the dot
  // and "x 4. d" does not start with its number.
  EXPECT_EQ(numberedListLineRegex().count("1. a\n  2. b\n3.c\nx 4. d\n10.\te"), 3u);
}

}  // namespace
}  // namespace vk
