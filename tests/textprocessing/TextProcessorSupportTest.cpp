/*
 * Checks the text passes' character classes, folded search and match finders against ICU and plain
 * regular expressions, which serve as the reference. The first two tests go through code points
 * one by one, and the third looks up words in a text whose folding changes its length. The last
 * test draws random texts from command words, marks and whitespace, then runs each finder from
 * plainPatterns() and its written-out pattern over the same texts. A finder passes when its
 * ranges, whole match and first group, equal those of the pattern.
 */
#include "textprocessing/TextProcessor+Support.h"

#include "platform/Unicode.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vk::textpasses {
namespace {

// The quote pass and the quick checks judge characters the way the regex
// engine does; these hold its data to that.
TEST(TextProcessorSupportTest, CharacterClassesAgreeWithTheRegexEngine) {
  // Surrogates are left out because a high one followed by a low one would be read as one
  // character. From U+E000 on, an index into this string is therefore not the code unit itself:
  // index 0xD800 holds U+E000.
  std::u16string all;
  for (char32_t c = 0; c <= 0xFFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<char16_t>(c));

  std::vector<bool> space(all.size(), false);
  for (const RegexMatch& m : Regex::builtIn(R"(\s)")->matches(all)) space[m.range(0).location] = true;
  // The dot matches a character that is no line terminator, so the positions left unset are the
  // terminators; hence the negation below.
  std::vector<bool> dot(all.size(), false);
  for (const RegexMatch& m : Regex::builtIn(R"(.)")->matches(all)) dot[m.range(0).location] = true;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(isPatternSpace(all[i]), space[i]) << std::hex << static_cast<int>(all[i]);
    EXPECT_EQ(isLineTerminator(all[i]), !dot[i]) << std::hex << static_cast<int>(all[i]);
  }
}

TEST(TextProcessorSupportTest, OnlyTheListedCharactersFoldToAscii) {
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, c);
    // Full folding can turn one character into several, as U+00DF into "ss", so the result gets
    // more room than the source. A buffer too small would show as a failed status.
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    bool holdsAscii = false;
    for (int32_t k = 0; k < n; ++k) holdsAscii = holdsAscii || folded[k] < 0x80;
    if (c > 0xFFFF) {
      // foldsToAscii takes one UTF-16 unit and cannot judge a surrogate pair. This shows that no
      // character above U+FFFF needs judging.
      ASSERT_FALSE(holdsAscii) << std::hex << c;
    } else {
      ASSERT_EQ(foldsToAscii(static_cast<char16_t>(c)), holdsAscii) << std::hex << c;
    }
  }
}

TEST(TextProcessorSupportTest, FoldedTextFindsLiteralsAcrossFoldingThatChangesLength) {
  using Edges = FoldedText::Edges;
  const std::u16string text = u"Stra\u00DFe \uFB01rst FIRST";  // "ß" folds to "ss", "ﬁ" to "fi"
  // Positions are those of the original text. The folded form is "strasse first first", where the
  // first "first" starts at 8, yet the answer is 7 because ß took one unit before folding.
  const FoldedText folded(text);
  EXPECT_EQ(folded.find("strasse"), 0u);
  EXPECT_EQ(folded.find("first", 0, Edges::both), 7u);
  EXPECT_EQ(folded.find("first", 8, Edges::both), 12u);
  // Both places hold "irst" right after an f, once inside the folded ligature, so neither is the
  // start of a word.
  EXPECT_EQ(folded.find("irst", 0, Edges::start), npos);
  EXPECT_EQ(folded.find("absent"), npos);
}

// The passes find some matches by other means than one plain scan: from the
// words they hold, with possessive quantifiers, with the start worked out by
// hand. For any mix of those words, marks and whitespace the matches must be
// those of the plain pattern.
struct PlainPattern {
  std::string label;
  std::string pattern;
  std::function<std::vector<RegexMatch>(std::u16string_view)> found;
};

std::vector<PlainPattern> plainPatterns() {
  std::vector<PlainPattern> out = {
      {"bracketed command",
       R"((?i)[\(\[\{]\s*((?:(?:all\s+)?cap(?:s|['’]s)?|caps\s+lock|upper\s*case|uppercase)\s*[,;:]?\s*(?:on|off)|new\s+line|new\s+paragraph)\s*[\)\]\}])",
       bracketedCommandMatches},
      {"caps command",
       R"((?i)\b(?:(?:all\s+)?cap(?:s|['’]s)?|caps\s+lock|upper\s*case|uppercase)\s*[,;:]?\s*(on|off)\b)",
       capsCommandMatches},
      {"exclamation", R"((?i)\s*[,;:.!?]?\s*\bexclamation\s+(?:point|mark)\b[.!?]?)",
       [](std::u16string_view t) { return spokenMarkMatches(0, t, FoldedText(t)); }},
      {"question", R"((?i)\s*[,;:.!?]?\s*\bquestion\s+mark\b[.!?]?)",
       [](std::u16string_view t) { return spokenMarkMatches(1, t, FoldedText(t)); }},
      {"trailing emoji", R"((?i)\s+emoji\s*$)", trailingEmojiWordMatches},
      {"quote", R"((?i)\bquote\b\s*[,;:]?\s+(.+?)\s*[,;:]?\s*\b(?:unquote|end\s+quote)\b)",
       [](std::u16string_view t) { return quoteMatches(t, FoldedText(t)); }},
  };
  // The order matters: the index of a phrase is the row number handed to listMarkerMatches.
  const std::vector<std::string> phrases = {
      "number ten",   "number 10",  "number nine", "number 9",    "number eight", "number 8",    "number seven",
      "number 7",     "number six", "number 6",    "number five", "number 5",     "number four", "number 4",
      "number three", "number 3",   "number two",  "number 2",    "number one",   "number 1",    "firstly",
      "secondly",     "thirdly",    "tenth",       "ninth",       "eighth",       "seventh",     "sixth",
      "fifth",        "fourth",     "third",       "second",      "first"};
  EXPECT_EQ(listMarkerCount(), phrases.size());
  for (size_t row = 0; row < phrases.size() && row < listMarkerCount(); ++row) {
    const bool numberPhrase = phrases[row].rfind("number ", 0) == 0;
    // A number phrase may also follow whitespace, an ordinal only the start of the text, a period
    // or a comma. So "x number one y" has a match, "x first y" has none and "x, first y" has one.
    const std::string before = numberPhrase ? R"((?:^|(?<=[.,\s])))" : R"((?:^|(?<=[.,])))";
    out.push_back({phrases[row], "(?i)" + before + R"(\s*\b)" + phrases[row] + R"(\b[,;:]?\s*(?=\S))",
                   [row](std::u16string_view t) { return listMarkerMatches(row, t, FoldedText(t)); }});
  }
  return out;
}

TEST(TextProcessorSupportTest, MatchesAgreeWithThePlainPatterns) {
  const std::vector<std::string> pieces = {
      "caps",     "cap's",         "cap\u2019s",  "all",       "on",        "off",      "lock",       "upper",
      "case",     "uppercase",     "(",           ")",         "[",         "]",        "{",          "}",
      "new line", "new paragraph", "exclamation", "point",     "mark",      "question", "number one", "number 10",
      "number 2", "number nine",   "number",      "first",     "firstly",   "second",   "third",      "emoji",
      "EMOJI",    "quote",         "unquote",     "end quote", "x",         " ",        " ",          "  ",
      "\t",       "\t\t",          "\n",          ",",         ";",         ":",        ".",          "!",
      "?",        "\u00A0",        "\u00E9",      "\u017F",    "\U0001F44D"};
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::u16string> texts;
  for (int round = 0; round < 1200; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      text += pieces[random() % pieces.size()];
      // About half of the pieces get no space after them, so words also run together, as in
      // "capson", and word boundaries are put to the test.
      if (random() % 2 == 0) text += ' ';
    }
    texts.push_back(unicode::toUtf16(text));
  }
  auto ranges = [](const std::vector<RegexMatch>& matches) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const RegexMatch& m : matches) {
      out.emplace_back(m.range(0).location, m.range(0).length);
      out.emplace_back(m.range(1).location, m.range(1).length);
    }
    return out;
  };
  for (const PlainPattern& p : plainPatterns()) {
    const auto plain = Regex::compile(p.pattern);
    ASSERT_NE(plain, nullptr) << p.label;
    for (const std::u16string& text : texts)
      ASSERT_EQ(ranges(p.found(text)), ranges(plain->matches(text))) << p.label << " on " << unicode::toUtf8(text);
  }
}

}  // namespace
}  // namespace vk::textpasses
