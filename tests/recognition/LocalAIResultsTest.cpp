/*
 * Checks the text rules applied to Local AI results as plain functions, with no session, engine or
 * clock. The rules decide whether a text carries any signal, whether a leftover partial from a
 * silent capture is noise, and which of two texts to keep. Each test is a table of inputs and
 * expected answers, and neighbouring rows often lie on the two sides of a limit.
 */
#include <gtest/gtest.h>

#include "finalization/FinalTextCleanup.h"
#include "platform/Regex.h"
#include "recognition/LocalAIResults.h"

namespace vk {
namespace {

using namespace local_ai_results;

// Up to three mixed marks are low signal and four are not, as "?!?" and "?!?!" show. One mark
// repeated stays low at four, with or without spaces. A single letter or digit is enough to count
// as signal.
TEST(LocalAIResultsTest, LowSignalTextIsBlankOrAFewMarks) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},   {"  \n", true}, {".", true},     {"…", true},    {"?!?", true},   {"?!?!", false},
      {"!!!!", true}, {"- - - -", true}, {"a", false}, {"7", false},  {"…hm", false},  {"👋👋👋👋", true},
  };
  for (const auto& [text, low] : cases) EXPECT_EQ(isLowSignalText(text), low) << text;
}

// The word must follow punctuation, so "Hmm." fails. Six characters pass ("really") and seven do
// not ("serious"); digits count too, and a second word rules the text out.
TEST(LocalAIResultsTest, SilentResidualsAreShortWordsBehindPunctuation) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {"...", true},        {"…hmm", true},      {"\"okay\"", true},  {"- yeah.", true},
      {"Hmm.", false},     {"…important", false}, {"…really", true},  {"…serious", false}, {"…six66", true},   {"- you know", false},
  };
  for (const auto& [text, residual] : cases) EXPECT_EQ(looksLikeSilentResidual(text), residual) << text;
}

// Wider than the rule above: a bare "Hmm." is dropped here as well. While capture was active only
// a single short word goes; if it never became active, a long word goes too. Heard speech or a
// final with text always keeps the residual.
TEST(LocalAIResultsTest, AResidualIsDiscardedOnlyAfterAnEmptyFinalOfASilentCapture) {
  struct Case {
    const char* final;
    const char* residual;
    bool sawSpeech, captureActive, discard;
  };
  const Case cases[] = {
      {"", "Hmm.", false, true, true},
      {"", "important", false, true, false},     // nine letters
      {"", "important", false, false, true},     // capture never became active
      {"", "two words", false, true, false},
      {"", "Hmm.", true, true, false},           // speech was heard
      {"text", "Hmm.", false, true, false},      // the final is not empty
      {"  ", "  ", false, false, false},         // nothing to discard
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldDiscardSilentResidual(c.final, c.residual, c.sawSpeech, c.captureActive), c.discard)
        << c.final << "|" << c.residual << "|" << c.sawSpeech << c.captureActive;
}

// Numerals count from 1 to 20. Words count after "number", where "two" is accepted and "eleven" is
// not.
TEST(LocalAIResultsTest, ListNumbersAreSmallNumeralsOrSpokenNumbers) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"1. buy milk", 1},       {"20 apples", 20},         {"21 apples", std::nullopt}, {"0 apples", std::nullopt},
      {"+3 things", 3},         {"-3 things", 3} /* the dash is punctuation */, {"number two bring the tent", 2},
      {"number eleven bring the tent", std::nullopt},      {"number", std::nullopt}, {"", std::nullopt},
      {"3rd place", std::nullopt},
  };
  // The words are normalized first, which turns "1." into "1" and removes the dash from "-3".
  for (const auto& [text, number] : cases) EXPECT_EQ(leadingListNumber(normalizedWords(text)), number) << text;
}

// Six words against three keep the earlier text, but four against three do not. A leading list
// number also keeps it, though both texts there have six words.
TEST(LocalAIResultsTest, TheRicherOrListMarkedEarlierTextIsKept) {
  struct Case {
    const char* current;
    const char* candidate;
    const char* chosen;
  };
  // A blank or low-signal text loses to the other one, and the chosen text comes back untrimmed,
  // as "new text " shows.
  const Case cases[] = {
      {"one two three four five six", "one two three", "one two three four five six"},
      {"one two three four", "one two three", "one two three"},
      {"1. buy milk and eggs today", "buy milk and eggs today please", "1. buy milk and eggs today"},
      {"alpha beta gamma delta epsilon", "zeta eta", "zeta eta"},              // little overlap, not a run
      {"alpha beta gamma delta epsilon", "beta gamma", "alpha beta gamma delta epsilon"},  // a contiguous run
      {"old text", "  ", "old text"},
      {" ", "new text ", "new text "},
      {"old text", "…", "old text"},
      {"...", "new", "new"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLocalEngineFinal(c.current, c.candidate), c.chosen) << c.current << " | " << c.candidate;
}

// "you" alone matches while "you know" does not, so real speech that merely begins with such a
// phrase is kept. Quotes and end marks around the phrase do not prevent a match.
TEST(LocalAIResultsTest, TheSilentCapturePhrasesAreWholeTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"Thank you.", true}, {"you", true}, {"you know", false}, {"\"Bye-bye!\"", true}, {"Thanks for watching", true},
      {"see you next time", true}, {"thank you for the milk", false},
  };
  for (const auto& [text, match] : cases) EXPECT_EQ(silentCapturePhrasePattern().fullMatch(text), match) << text;
}

}  // namespace
}  // namespace vk
