/*
 * Pins down the text helpers with tables of inputs and exact results: splitting at Unicode
 * whitespace, normalizing words, finding repeats, scoring a word list and reading the first
 * character. The helpers work on characters as a reader sees them, so a letter with its combining
 * mark, an emoji sequence or CR LF is one unit, and canonically equal spellings count as the same
 * word. Broken UTF-8 and calls from several threads are covered as well.
 */
#include "core/WordHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace vk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::u32string_view kStopMarks = U".,:;!?";

struct WordsCase {
  const char* name;
  std::string text;
  WordList expected;
};

TEST(WordHelpersTest, WhitespaceTokensSplitAtUnicodeWhitespaceOnly) {
  // The rows fix which characters separate words: U+00A0, U+0085 and U+202F do, whereas U+200B,
  // U+2060 and U+001F stay inside the word.
  const std::vector<WordsCase> cases = {
      {"keeps punctuation and case", "Hello, World.", {"Hello,", "World."}},
      {"empty", "", {}},
      {"only whitespace", " \t\n\r\n\u00A0", {}},
      {"runs of separators", "  a \t\t b  ", {"a", "b"}},
      {"no-break space separates", "10\u00A0km", {"10", "km"}},
      {"zero-width space does not", "ab\u200Bcd ef", {"ab\u200Bcd", "ef"}},
      {"word joiner does not", "ab\u2060cd", {"ab\u2060cd"}},
      {"CR LF and lone CR, LF", "one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
      {"other Unicode separators", "a\u0085b\u2028c\u2029d\u3000e\u2003f\u202Fg\u1680h\u000Bi\u000Cj",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"information separators are not whitespace", "a\u001Fb", {"a\u001Fb"}},
      {"non-ASCII letters", "Ça va, Zoë?", {"Ça", "va,", "Zoë?"}},
      {"emoji sequences stay whole", "hi 👨‍👩‍👧 👍🏽!", {"hi", "👨‍👩‍👧", "👍🏽!"}},
      // The mark rides on the space, so that character is whitespace as a whole.
      {"combining mark on a space", "a \u0301b", {"a", "b"}},
      {"combining marks stay on their letter", "cafe\u0301 ok", {"cafe\u0301", "ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(whitespaceTokens(c.text), c.expected) << c.name;
}

TEST(WordHelpersTest, NormalizedWordsTrimPunctuationAndLowerCase) {
  // Only punctuation is trimmed: "50%" loses its sign, while $, + and € are symbols and stay.
  // Results are also composed, so e followed by U+0301 comes out as U+00E9; the lower case of İ
  // keeps its separate U+0307 because that pair has no composed form.
  const std::vector<WordsCase> cases = {
      {"outer punctuation", "Hello, World... (ok)", {"hello", "world", "ok"}},
      {"only punctuation", "-- ...", {}},
      {"dots", "...", {}},
      {"empty", "", {}},
      {"mixed whitespace", "  Hello,\tWORLD!\r\n", {"hello", "world"}},
      {"inner punctuation stays", "Don't e-mail 3.5!", {"don't", "e-mail", "3.5"}},
      {"symbols are not punctuation", "$5 +1 50% €3 a=b", {"$5", "+1", "50", "€3", "a=b"}},
      {"guillemets", "«Bonjour»", {"bonjour"}},
      {"curly quotes and inverted marks", "“Quoted” ¿Qué? ¡Sí!", {"quoted", "qué", "sí"}},
      {"connector punctuation", "__init__", {"init"}},
      {"full lower-case mapping", "İstanbul ÉCOLE Straße", {"i\u0307stanbul", "école", "straße"}},
      {"final sigma", "ΟΔΟΣ", {"οδος"}},
      {"Cyrillic", "ПРИВЕТ, мир!", {"привет", "мир"}},
      {"emoji stay", "Great 👍🏽! 😀", {"great", "👍🏽", "😀"}},
      {"words come out composed", "Cafe\u0301!", {"caf\u00E9"}},
      {"no-break space", "A\u00A0B", {"a", "b"}},
      {"zero-width space inside a word", "A\u200BB.", {"a\u200Bb"}},
      {"CJK with ideographic space", "東京、\u3000大阪。", {"東京", "大阪"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedWords(c.text), c.expected) << c.name;
}

TEST(WordHelpersTest, SplitOnWhitespaceHonoursLimitAndEmptyPieces) {
  // A maxSplits of -1 means no limit; omitting drops empty pieces.
  struct Case {
    std::string text;
    long maxSplits;
    bool omitting;
    std::vector<std::string_view> expected;
  };
  // With omitting, empty text gives no piece at all; without it, one empty piece. CR LF is a
  // single separator, so on its own it parts two empty pieces and not three.
  const std::vector<Case> cases = {
      {"a b c", -1, true, {"a", "b", "c"}},
      {"a b c", 1, true, {"a", "b c"}},
      // Leading separators make no piece, so they do not use up the limit;
      // the rest keeps the separators after the last split.
      {"  a  b c", 1, true, {"a", " b c"}},
      {"a b c", 5, true, {"a", "b", "c"}},
      {"a b", 0, true, {"a b"}},
      {"  ", 0, true, {"  "}},
      {"", 0, true, {}},
      {"", -1, true, {}},
      {"", -1, false, {""}},
      {"a  b", -1, false, {"a", "", "b"}},
      {" a ", -1, false, {"", "a", ""}},
      {"\r\n", -1, false, {"", ""}},
      {"a  b c", 1, false, {"a", " b c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitOnWhitespace(c.text, c.maxSplits, c.omitting), c.expected)
        << "'" << c.text << "' limit " << c.maxSplits << " omitting " << c.omitting;
}

TEST(WordHelpersTest, SplitPiecesViewTheCallersText) {
  const std::string text = "one two";
  const auto pieces = splitOnWhitespace(text);
  ASSERT_EQ(pieces.size(), 2u);
  // "two" starts at byte 4, and equal addresses show that the piece points into text and is no
  // copy. The text must therefore outlive its pieces.
  EXPECT_EQ(pieces[1].data(), text.data() + 4);
}

TEST(WordHelpersTest, NormalizedTokenTrimsTheEndOnly) {
  struct Case {
    std::string token;
    std::optional<std::string> expected;
  };
  // A token with nothing left after trimming gives nullopt, not an empty string. Marks at the
  // front or inside stay, as in "(hello" and "mr.smith".
  const std::vector<Case> cases = {
      {"Stop.", "stop"},
      {"?!", std::nullopt},
      {"", std::nullopt},
      {"Mr.Smith,", "mr.smith"},
      {"(Hello!?", "(hello"},
      {"Wow…", "wow…"},  // the ellipsis is not in the set
      {"ÉTÉ;;", "été"},
      {"Straße!", "straße"},
      {"👍🏽!", "👍🏽"},
      {"Cafe\u0301.", "caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedToken(c.token, kStopMarks), c.expected) << c.token;
}

TEST(WordHelpersTest, NormalizedTokenUsesTheGivenSet) {
  EXPECT_EQ(normalizedToken("Hi…", U"…"), "hi");
  EXPECT_EQ(normalizedToken("Hi.", U""), "hi.");
  EXPECT_EQ(normalizedToken("Hi!!", U"!"), "hi");
  // CR LF is one character: it goes whole when its last scalar is in the set.
  EXPECT_EQ(normalizedToken("Hi\r\n", U"\n"), "hi");
  EXPECT_EQ(normalizedToken("Hé\r\n", U"\n"), "hé");
  // The last scalar of CR LF is LF, so a set holding only CR does not match it and the pair stays.
  EXPECT_EQ(normalizedToken("Hi\r\n", U"\r"), "hi\r\n");
}

TEST(WordHelpersTest, LongestRepeatRun) {
  struct Case {
    std::string text;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"Stop stop, STOP! now", 3},
      {"the the, cat cat cat.", 3},
      {"!!! ???", 0},
      {"", 0},
      {"a b a", 1},
      {"word", 1},
      {"go go\u00A0go", 3},
      {"no\u200Bno no", 1},
      {"café cafe\u0301", 2},  // canonically equal
      {"ÉCOLE école", 2},
      {"a a b b b b a a", 4},
      {"(a a)", 1},  // only trailing marks are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(longestRepeatRun(c.text), c.expected) << c.text;
}

TEST(WordHelpersTest, LexicalQualityScoreWorkedValues) {
  struct Case {
    WordList words;
    double expected;
  };
  // A repeat side by side costs more than one further apart: "the the cat" scores 0 but "a b a"
  // 1/3, though both have two distinct words out of three. In the row of five words, four are
  // distinct, which gives 0.8, and the repeated "a" takes off another 0.2.
  const std::vector<Case> cases = {
      {{}, 0.0},
      {{"a"}, 1.0},
      {{"a", "b"}, 1.0},
      {{"a", "a"}, 0.0},
      {{"a", "b", "a"}, 1.0 / 3.0},
      {{"the", "the", "cat"}, 0.0},
      {{"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}, 1.0},
      {{"go", "go", "go", "go", "go"}, 0.0},
      {{"a", "b", "c", "a", "b", "c"}, 0.0},
      {{"a", "b", "c", "d", "a"}, 0.8 - 0.2},
      {{"café", "cafe\u0301"}, 0.0},  // canonically equal words repeat
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    EXPECT_DOUBLE_EQ(lexicalQualityScore(c.words), c.expected) << label;
  }
}

TEST(WordHelpersTest, LexicalQualityScoreStaysWithinZeroAndOne) {
  // Every list of up to six words over three letters.
  std::function<void(WordList&)> visit = [&](WordList& words) {
    const double score = lexicalQualityScore(words);
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 1.0);
    // The depth is checked after scoring, so lists of six words are scored too: 1 + 3 + 9 + 27 +
    // 81 + 243 + 729 = 1093 lists, the empty one included.
    if (words.size() == 6) return;
    for (const char* w : {"a", "b", "c"}) {
      words.push_back(w);
      visit(words);
      // All levels share one list, so each takes its word off again before trying the next letter.
      words.pop_back();
    }
  };
  WordList words;
  visit(words);
}

TEST(WordHelpersTest, FirstScalarAndCharacter) {
  struct Case {
    std::string text;
    std::optional<char32_t> scalar;
    std::optional<std::string> character;
  };
  // The scalar is a single code point, the character all that is shown as one: two regional
  // indicators make the first flag, and the second flag is left out. For a broken byte the scalar
  // is U+FFFD, but the character is the raw byte itself.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"abc", U'a', "a"},
      {"e\u0301x", U'e', "e\u0301"},
      {"👍🏽 ok", U'\U0001F44D', "👍🏽"},
      {"🇫🇷🇩🇪", U'\U0001F1EB', "🇫🇷"},
      {"\r\nx", U'\r', "\r\n"},
      {"\xFFx", U'\uFFFD', "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstUnicodeScalar(c.text), c.scalar) << c.text;
    EXPECT_EQ(firstCharacter(c.text), c.character) << c.text;
  }
}

TEST(WordHelpersTest, BrokenUtf8NeverFails) {
  // Holds a lead byte without its continuation, an encoded surrogate and two stray 0xFF bytes.
  // Spaces still split it into five tokens, and the last two are equal once lower-cased, hence the
  // run of 2.
  const std::string bad = "ok \xC3 \xED\xA0\x80 Stop\xFF stop\xFF";
  EXPECT_EQ(whitespaceTokens(bad).size(), 5u);
  for (const auto& w : normalizedWords(bad)) EXPECT_FALSE(w.empty());
  EXPECT_EQ(longestRepeatRun(bad), 2u);
}

TEST(WordHelpersTest, CallableFromAnyThread) {
  const std::string text = "Ça va, Zoë? 👍🏽 Straße straße! e\u0301te\u0301 «oui»";
  const WordList expected = normalizedWords(text);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // only its own element. The results are read after all have joined.
  std::vector<WordList> results(6);
  for (auto& r : results)
    threads.emplace_back([&text, &r] {
      for (int i = 0; i < 50; ++i) r = normalizedWords(text);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(WordHelpersTest, CourtesyWords) {
  EXPECT_EQ(trailingCourtesyWords, (std::set<std::string>{"ok", "okay", "please", "hey", "vantrel", "kesto"}));
}

TEST(WordHelpersTest, ContainsWordSequenceFindsOnlyAContiguousRun) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(containsWordSequence(W{"a", "b", "c"}, W{"b", "c"}));
  EXPECT_FALSE(containsWordSequence(W{"a", "b", "c"}, W{"c", "b"}));
  // An empty sequence counts as not found, and so does one longer than the list.
  EXPECT_FALSE(containsWordSequence(W{"a"}, W{}));
  EXPECT_FALSE(containsWordSequence(W{"a"}, W{"a", "b"}));
  EXPECT_TRUE(containsWordSequence(W{"a", "b"}, W{"b"}));
  EXPECT_FALSE(containsWordSequence(W{"A", "b"}, W{"a"}));  // exact comparison
}

}  // namespace
}  // namespace vk
