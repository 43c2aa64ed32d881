/*
 * Checks when a longer or better-opened draft may stand in for a final text that lost its
 * beginning, changed script or was cut off. Most tests hand tables of final text, draft and
 * expected result to one helper, where an empty optional means the final stays. The remaining
 * tests call the building blocks directly: tokenising, finding a shared run of words, splicing,
 * and counting letters. Tokens carry both their original spelling and a normalised form;
 * comparisons use the second and spliced results are put together from the first. The cases often
 * come in pairs on either side of a threshold, so changing a limit should break one of the two.
 */
#include <gtest/gtest.h>

#include "finalization/FinalDraftCommitPolicy.h"
#include "finalization/PolicyTestWords.h"

namespace vk {
namespace {

using testwords::words;

namespace policy = FinalDraftCommitPolicy;

// One row of a rescue table. An empty `expected` means that the final is left as it is, which
// differs from a rescue that returns an empty string.
struct RescueCase {
  const char* name;
  std::string finalText;
  std::string draft;
  std::optional<std::string> expected;
};

// Passes true for the switch in each row, so only the test for the disabled case covers false.
// EXPECT rather than ASSERT lets the rows after a failure still run, and the name tells which one
// failed.
void expectRescues(const std::vector<RescueCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(policy::rescueDraft(c.finalText, c.draft, true), c.expected) << c.name;
}

TEST(FinalDraftCommitPolicyTest, NothingIsRescuedWhenDisabledOrBlank) {
  // The first expectation proves that this pair is rescued as it stands. Each refusal after it
  // changes a single input, so that input alone must be the cause.
  const std::string cut = "I want to go to the";
  const std::string draft = "I want to go to the store and buy some milk";
  EXPECT_EQ(policy::rescueDraft(cut, draft, true), draft);
  EXPECT_FALSE(policy::rescueDraft(cut, draft, false));
  EXPECT_FALSE(policy::rescueDraft(" \n", draft, true));
  EXPECT_FALSE(policy::rescueDraft(cut, "\t", true));
}

TEST(FinalDraftCommitPolicyTest, LoopingDraftNeverReplacesTheFinal) {
  // The opening compared is five words long. In the first draft "we need to buy milk" comes back
  // at the sixth word, so the draft is refused. In the second the first five words are "we need to
  // buy we", which never recur, although four of them do.
  expectRescues({
      {"first five words come back", "we need to buy", "we need to buy milk we need to buy milk and eggs",
       std::nullopt},
      {"four words coming back are no loop", "we need to", "we need to buy we need to buy milk.",
       "we need to buy we need to buy milk."},
  });
}

TEST(FinalDraftCommitPolicyTest, LostOpeningIsRestored) {
  // The draft's end is matched against the final's beginning, and the result is the draft up to
  // the overlap followed by the final from the overlap on. In the second row "okay um" is
  // therefore dropped. The shared words come from the final, as "Meet at noon," in the last row
  // shows.
  expectRescues({
      {"draft's last words open the final", "meet at noon near the station please", "so tomorrow we meet at noon",
       "so tomorrow we meet at noon near the station please"},
      {"overlap a few words into the final", "okay um meet at noon today near the station please",
       "so tomorrow we will meet at noon today", "so tomorrow we will meet at noon today near the station please"},
      {"one word in front is not enough", "meet at noon near the station", "we meet at noon", std::nullopt},
      {"an overlap five words in is not searched", "a b c d e meet at noon today near the station please",
       "so tomorrow we will meet at noon today", std::nullopt},
      {"originals are kept, punctuation and all", "Meet at noon, near the station.", "So, tomorrow we meet at noon",
       "So, tomorrow we Meet at noon, near the station."},
  });
}

TEST(FinalDraftCommitPolicyTest, SpliceAtFinalOpening) {
  const auto draft = policy::rescueTokens("so tomorrow we meet at noon");
  const auto finalTokens = policy::rescueTokens("meet at noon near the station please");
  // The draft's last three words, "meet at noon", are the final's first three. A minimum of two
  // accepts them, four does not, and seven exceeds the draft's six tokens.
  EXPECT_EQ(policy::spliceAtFinalOpening(draft, finalTokens, 2, 0),
            "so tomorrow we meet at noon near the station please");
  EXPECT_FALSE(policy::spliceAtFinalOpening(draft, finalTokens, 4, 0)) << "overlap of three is below the minimum";
  EXPECT_FALSE(policy::spliceAtFinalOpening(draft, finalTokens, 7, 0)) << "minimum above the shorter list";

  // A draft that is only the overlap keeps nothing in front of it.
  EXPECT_FALSE(policy::spliceAtFinalOpening(policy::rescueTokens("meet at noon"), finalTokens, 2, 0));
  // The final needs two words after the overlap.
  EXPECT_FALSE(policy::spliceAtFinalOpening(draft, policy::rescueTokens("meet at noon near"), 2, 0));

  // Thirteen shared words: only the last twelve are ever compared.
  const auto longDraft = policy::rescueTokens("x y " + words(13));
  // The draft's last twelve words are w2 to w13, which start at the final's second word. The match
  // thus needs the last argument to allow a start beyond the first word. The draft gives "x y w1"
  // and the final gives the rest, so w1 appears once.
  const auto longFinal = policy::rescueTokens(words(13) + " a b c");
  EXPECT_EQ(policy::spliceAtFinalOpening(longDraft, longFinal, 2, 4), "x y w1 w2 " + words(13).substr(6) + " a b c");
  // A minimum of thirteen can't be met when at most twelve words are compared, even though
  // thirteen are shared.
  EXPECT_FALSE(policy::spliceAtFinalOpening(longDraft, longFinal, 13, 4));
}

TEST(FinalDraftCommitPolicyTest, DivergingOpeningIsReconciled) {
  // In the first row the run "we should book the flight" starts at the final's second word and the
  // draft's fourth, so "okay so then" replaces "fans". There the draft has nine words to the
  // final's seven. In the third row it has twelve to eight and is taken whole.
  expectRescues({
      {"finished final: the draft's opening before the final's words", "fans we should book the flight today.",
       "okay so then we should book the flight later", "okay so then we should book the flight today."},
      {"unfinished final: the whole draft", "fans we should book the flight to",
       "okay so then we should book the flight later", "okay so then we should book the flight later"},
      {"a much longer draft: the whole draft", "fans we should book the flight today now.",
       "okay so then we should book the flight today now please later",
       "okay so then we should book the flight today now please later"},
      {"openings sharing two words are not diverging", "okay so fans we should book the flight today.",
       "okay so um well then we should book the flight later", std::nullopt},
      {"too few shared words", "fans we should book the x1 x2 x3 x4 x5.",
       "okay so then we should book the flight later", std::nullopt},
      {"the run must not open the draft's second word", "fans we should book the flight to",
       "so we should book the flight later on then", std::nullopt},
      {"the run must not open the final", "we should book the flight to", "okay so we should book the flight later",
       std::nullopt},
  });
}

TEST(FinalDraftCommitPolicyTest, SwitchedScriptKeepsTheDraft) {
  // The draft wins only if the final is mostly in other letters and not much longer. "hello как"
  // has five Latin letters against three others, and the seven-word final far outgrows its
  // two-word draft, so both stay.
  expectRescues({
      {"Latin draft, Cyrillic final", "привет как дела у тебя", "hello how are you doing today",
       "hello how are you doing today"},
      {"a final much longer than the draft stays", "привет как дела у тебя сегодня вечером", "hello there",
       std::nullopt},
      {"a final with few other letters stays", "hello как", "hello how are you", std::nullopt},
  });
  // The draft is the first argument here, while `rescueDraft` takes the final first. Swapping them
  // compiles without complaint because both are strings.
  EXPECT_FALSE(policy::finalSwitchedScript("hello", "привет как")) << "one-token draft";
  EXPECT_TRUE(policy::finalSwitchedScript("hello there", "你好 世界"));
}

TEST(FinalDraftCommitPolicyTest, CutOffEndIsRescued) {
  // How much longer the draft must be depends on whether the final looks finished. After "to the"
  // three more tokens are enough and two are not; after a full stop it takes eight more tokens or
  // a large gain in characters, such as the 51 added by the three long words. The final padded
  // with spaces has 29 characters against the draft's 25, so it is refused despite the draft's
  // three extra words.
  expectRescues({
      {"final ends on a function word", "I want to go to the", "I want to go to the store and buy some milk",
       "I want to go to the store and buy some milk"},
      {"a finished final a little shorter stays", "Call me tomorrow.", "Call me tomorrow. Okay thanks bye",
       std::nullopt},
      {"final unfinished, draft finished", "Call me tomorrow", "Call me tomorrow okay thanks bye.",
       "Call me tomorrow okay thanks bye."},
      {"eight more tokens", "Call me tomorrow.", "Call me tomorrow. " + words(8), "Call me tomorrow. " + words(8)},
      {"seven more tokens", "Call me tomorrow.", "Call me tomorrow. " + words(7), std::nullopt},
      {"more than 47 more characters", "Call me tomorrow.",
       "Call me tomorrow. Extraordinarily comprehensive internationalization",
       "Call me tomorrow. Extraordinarily comprehensive internationalization"},
      {"final stops inside a word", "I want to go to the sto", "I want to go to the store and buy milk.",
       "I want to go to the store and buy milk."},
      {"case and spacing do not matter", "i WANT  to go to the", " I want to go to the store and buy ",
       "I want to go to the store and buy"},
      {"two more tokens are not enough", "I want to go to the", "I want to go to the store now", std::nullopt},
      {"the draft must start with the final", "I want to go to the", "You want to go to the store and buy",
       std::nullopt},
      {"equal texts", "I want to go to the", "I want to go to the", std::nullopt},
      {"a final padded with spaces is not shorter", "I   want   to   go   to   the", "I want to go to the x y z",
       std::nullopt},
      {"a longer final", "I want to go to the store and buy", "I want to go to the", std::nullopt},
  });
}

TEST(FinalDraftCommitPolicyTest, HasRepeatedOpening) {
  struct Case {
    const char* name;
    std::string text;
    // The number of words in the opening that is looked for again. With 3, "a b c a b" is too
    // short to hold the opening twice, and zero must give false rather than match an empty
    // opening.
    int n;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"repeat right after the opening", "a b c a b c", 3, true},
      {"repeat later, punctuation and case ignored", "A b, c. x y A b c", 3, true},
      {"too few words", "a b c a b", 3, false},
      {"a repeat starting inside the opening does not count", "a b a b c d", 3, false},
      {"no repeat", "a b c d e f", 3, false},
      {"n of zero", "a a", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::hasRepeatedOpening(c.text, c.n), c.expected) << c.name;
}

TEST(FinalDraftCommitPolicyTest, FindCommonRun) {
  using Run = policy::CommonRun;
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    size_t minimum;
    std::optional<Run> expected;
  };
  // The expected values are the start in the first list, the start in the second and the length.
  // "c d e" begins at index 2 and index 1, giving {2, 1, 3}. When equally long runs compete, the
  // earliest start in the first list decides, then the earliest in the second, hence {0, 1, 2}.
  const std::vector<Case> cases = {
      {"longest first", "a b c d e", "x c d e y", 2, Run{2, 1, 3}},
      {"first position in the first list, then the second", "a b x a b", "y a b a b", 2, Run{0, 1, 2}},
      {"below the minimum", "a b c", "x b c", 3, std::nullopt},
      {"shorter list below the minimum", "a b", "a b c", 3, std::nullopt},
      {"normalised forms compared", "Hello, World!", "hello world", 2, Run{0, 0, 2}},
      {"at most twelve words", words(13), words(13), 4, Run{0, 0, 12}},
      {"a minimum above twelve on long lists", words(13), words(13), 13, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::findCommonRun(policy::rescueTokens(c.a), policy::rescueTokens(c.b), c.minimum), c.expected)
        << c.name;
}

TEST(FinalDraftCommitPolicyTest, TokenMeasures) {
  // "--" and "!" normalise to nothing and yield no token, which leaves four. The comma survives in
  // the original form only.
  const auto tokens = policy::rescueTokens("The cat, the dog -- !");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1].original, "cat,");
  EXPECT_EQ(tokens[1].normalized, "cat");

  EXPECT_EQ(policy::commonTokenPrefixLength(policy::rescueTokens("A b c"), policy::rescueTokens("a B x")), 2u);
  EXPECT_EQ(policy::commonTokenPrefixLength({}, tokens), 0u);
  // {the, cat, dog} against {the, bird}: one shared over three.
  EXPECT_DOUBLE_EQ(policy::tokenSetSimilarity(tokens, policy::rescueTokens("the bird")), 1.0 / 3.0);
  EXPECT_EQ(policy::tokenSetSimilarity(tokens, {}), 0.0);

  // Runs of whitespace, the no-break space included, shrink to one space, so texts differing only
  // in spacing or case compare equal.
  EXPECT_EQ(policy::comparisonForm("  Hello\t\tWORLD \n again\u00A0now "), "hello world again now");
  EXPECT_EQ(policy::comparisonForm(" \n "), "");
}

TEST(FinalDraftCommitPolicyTest, EndsOnFunctionWord) {
  // Pins the size of the list, so that adding or dropping a word shows up here.
  EXPECT_EQ(policy::functionWords.size(), 38u);
  struct Case {
    std::string text;
    bool expected;
  };
  // Punctuation around the last word is ignored, but a last piece made of punctuation alone still
  // counts as the last: "milk the --" doesn't fall back to "the". Whole words are compared, so
  // "thereby" is no match.
  const std::vector<Case> cases = {
      {"go to the", true}, {"go to THE...", true}, {"about (their)", true}, {"buy milk", false}, {"milk the --", false},
      {"", false},         {"  ", false},          {"thereby", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::endsOnFunctionWord(c.text), c.expected) << c.text;
}

TEST(FinalDraftCommitPolicyTest, LetterCounts) {
  struct Case {
    std::string text;
    policy::LetterCounts expected;
  };
  // The expected numbers are all letters, Latin letters and other letters; the last two add up to
  // the first. Digits, spaces and punctuation count nowhere.
  const std::vector<Case> cases = {
      {"abc 123 !?", {3, 3, 0}},
      {"Ça déjà Ẁ", {7, 7, 0}},
      {"Привет", {6, 0, 6}},
      {"日本", {2, 0, 2}},
      // The combining mark is a letter of its own, and not a Latin one.
      {"e\u0301", {2, 1, 1}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::letterCounts(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vk
