/*
 * Pins down the Unicode helpers that work on UTF-8 strings: conversion to and from UTF-16 and
 * UTF-32, character classes, control removal, grapheme splitting, case mapping, trimming and
 * comparison. Most tests are tables of inputs and expected results run through one loop, so a new
 * edge case is usually a new row. Malformed input is expected to turn into U+FFFD in the
 * conversions, while the control filters pass it through unchanged.
 */
#include "platform/Unicode.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

namespace vk::unicode {
namespace {

TEST(UnicodeTest, ValidTextRoundTripsThroughUtf16AndUtf32) {
  // The last string holds the highest code point and the noncharacter U+FFFF, both of which are
  // valid to encode and must not be replaced.
  for (const std::string text : {"", "plain", "é e\u0301", "👍🏽 😀", "東京", "\U0010FFFF\uFFFF"}) {
    EXPECT_TRUE(isValidUtf8(text)) << text;
    EXPECT_EQ(toUtf8(toUtf16(text)), text);
    EXPECT_EQ(fromUtf32(toUtf32(text)), text);
    EXPECT_EQ(sanitizeUtf8(text), text);
    EXPECT_EQ(utf16Length(text), toUtf16(text).size());
  }
  EXPECT_EQ(toUtf16("a👍é"), u"a\U0001F44Dé");
  // The units are 1 for a, 2 for the emoji and 1 for the accented letter.
  EXPECT_EQ(utf16Length("a👍é"), 4u);
}

TEST(UnicodeTest, BrokenUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A truncated but so far valid prefix becomes one replacement character, so E2 82 before z gives
  // one. Bytes that can never begin or continue a valid sequence are replaced one by one: C0 AF
  // gives two, the encoded surrogate three, and F4 90 80 80 four.
  const std::vector<Case> cases = {
      {"stray byte", "a\xFF" "b", "a\uFFFDb"},
      {"truncated sequence at the end", "a\xC3", "a\uFFFD"},
      {"truncated sequence before ASCII", "\xE2\x82z", "\uFFFDz"},
      {"lone continuation", "\x80", "\uFFFD"},
      {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(isValidUtf8(c.bytes)) << c.name;
    EXPECT_EQ(sanitizeUtf8(c.bytes), c.expected) << c.name;
    EXPECT_EQ(toUtf8(toUtf16(c.bytes)), c.expected) << c.name;
    EXPECT_EQ(fromUtf32(toUtf32(c.bytes)), c.expected) << c.name;
    // Match positions are computed on the converted text, so both counts must agree.
    EXPECT_EQ(utf16Length(c.bytes), toUtf16(c.bytes).size()) << c.name;
  }
}

TEST(UnicodeTest, LoneSurrogatesInUtf16BecomeReplacementCharacters) {
  EXPECT_EQ(toUtf8(std::u16string{u'a', 0xD800, u'b'}), "a\uFFFDb");
  EXPECT_EQ(toUtf8(std::u16string{0xDC00}), "\uFFFD");
  // Low before high is not a pair, so each half is replaced on its own; the next line has the
  // right order and yields one emoji.
  EXPECT_EQ(toUtf8(std::u16string{0xDC00, 0xD800}), "\uFFFD\uFFFD");
  EXPECT_EQ(toUtf8(std::u16string{0xD83D, 0xDC4D}), "👍");
}

TEST(UnicodeTest, CodePointsOutsideUnicodeBecomeReplacementCharacters) {
  EXPECT_EQ(fromCodePoint(U'A'), "A");
  EXPECT_EQ(fromCodePoint(U'\U0001F44D'), "👍");
  EXPECT_EQ(fromCodePoint(0xD800), "\uFFFD");
  EXPECT_EQ(fromCodePoint(0x110000), "\uFFFD");
  EXPECT_EQ(fromUtf32(std::u32string{U'a', 0xDFFF}), "a\uFFFD");
}

// The classes are not simple unions. The fraction ½ and the combining accent U+0301 are
// alphanumeric yet neither letter nor decimal digit, and every newline in the table is also
// whitespace. The zero-width space and the control 0x1F belong to no class, nor does a value
// beyond Unicode. Currency and plus signs are symbols, not punctuation.
TEST(UnicodeTest, CharacterClasses) {
  struct Case {
    char32_t c;
    bool whitespace, newline, letter, digit, punctuation, symbol, alphanumeric;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {U' ',       true,  false, false, false, false, false, false},
      {U'\t',      true,  false, false, false, false, false, false},
      {U'\n',      true,  true,  false, false, false, false, false},
      {U'\r',      true,  true,  false, false, false, false, false},
      {0x85,       true,  true,  false, false, false, false, false},
      {0xA0,       true,  false, false, false, false, false, false},
      {0x2028,     true,  true,  false, false, false, false, false},
      {0x3000,     true,  false, false, false, false, false, false},
      {0x200B,     false, false, false, false, false, false, false},
      {0x1F,       false, false, false, false, false, false, false},
      {U'a',       false, false, true,  false, false, false, true},
      {U'ß',       false, false, true,  false, false, false, true},
      {U'東',      false, false, true,  false, false, false, true},
      {U'7',       false, false, false, true,  false, false, true},
      {U'٣',       false, false, false, true,  false, false, true},
      {U'½',       false, false, false, false, false, false, true},
      {0x301,      false, false, false, false, false, false, true},
      {U'.',       false, false, false, false, true,  false, false},
      {U'_',       false, false, false, false, true,  false, false},
      {U'«',       false, false, false, false, true,  false, false},
      {U'¿',       false, false, false, false, true,  false, false},
      {U'$',       false, false, false, false, false, true,  false},
      {U'+',       false, false, false, false, false, true,  false},
      {U'\U0001F600', false, false, false, false, false, true, false},
      {0x110000,   false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto label = "U+" + std::to_string(static_cast<uint32_t>(c.c));
    EXPECT_EQ(isWhitespace(c.c), c.whitespace) << label;
    EXPECT_EQ(isNewline(c.c), c.newline) << label;
    EXPECT_EQ(isLetter(c.c), c.letter) << label;
    EXPECT_EQ(isDecimalDigit(c.c), c.digit) << label;
    EXPECT_EQ(isPunctuation(c.c), c.punctuation) << label;
    EXPECT_EQ(isSymbol(c.c), c.symbol) << label;
    EXPECT_EQ(isAlphanumeric(c.c), c.alphanumeric) << label;
  }
  EXPECT_TRUE(isUppercase(U'É'));
  EXPECT_TRUE(isLowercase(U'ß'));
  EXPECT_FALSE(isUppercase(U'7'));
}

// Removal keeps line breaks (a dictated new line is text); escaping for a log
// line writes every line break and direction mark too.
TEST(UnicodeTest, StrayControlsAreRemovedOrEscaped) {
  using namespace std::string_literals;
  // Tab survives both functions, and line feed survives removal, but carriage return and vertical
  // tab are removed. Only the escape byte goes from a terminal sequence, so its "[31m" remains as
  // text. A broken UTF-8 byte passes through both unchanged. The s suffix keeps the zero bytes
  // that a plain literal would end at.
  const struct {
    std::string text, removed, escaped;
  } cases[] = {
      {"plain words", "plain words", "plain words"},
      {"line\nand\ttab", "line\nand\ttab", "line\\u000aand\ttab"},
      {"a\0b"s, "ab", "a\\u0000b"},
      {"\0"s, "", "\\u0000"},
      {"\rcarriage\x1b[31m", "carriage[31m", "\\u000dcarriage\\u001b[31m"},
      {"del\x7f", "del", "del\\u007f"},
      {"c1\u0085\u009f end", "c1 end", "c1\\u0085\\u009f end"},
      {"caf\u00e9 \u00a0 na\u00efve", "caf\u00e9 \u00a0 na\u00efve", "caf\u00e9 \u00a0 na\u00efve"},
      {"broken \xc2", "broken \xc2", "broken \xc2"},
      {"ls\u2028ps\u2029vt\v", "ls\u2028ps\u2029vt", "ls\\u2028ps\\u2029vt\\u000b"},
      {"rlo\u202Egnp.exe lri\u2067x\u2069 rlm\u200F alm\u061C",
       "rlo\u202Egnp.exe lri\u2067x\u2069 rlm\u200F alm\u061C",
       "rlo\\u202egnp.exe lri\\u2067x\\u2069 rlm\\u200f alm\\u061c"},
      {"emoji \U0001F600 and \u05E9\u05DC\u05D5\u05DD", "emoji \U0001F600 and \u05E9\u05DC\u05D5\u05DD",
       "emoji \U0001F600 and \u05E9\u05DC\u05D5\u05DD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::removingStrayControls(c.text), c.removed) << c.escaped;
    EXPECT_EQ(unicode::escapingForOneLine(c.text), c.escaped) << c.escaped;
  }
}

TEST(UnicodeTest, FirstAndLastScalars) {
  EXPECT_EQ(firstScalar(""), std::nullopt);
  EXPECT_EQ(lastScalar(""), std::nullopt);
  EXPECT_EQ(firstScalar("👍x"), U'\U0001F44D');
  EXPECT_EQ(lastScalar("x👍"), U'\U0001F44D');
  // A scalar is a single code point, so the last one here is the combining accent and not the
  // whole accented letter.
  EXPECT_EQ(lastScalar("xe\u0301"), U'\u0301');
  // A truncated sequence at the end reads as U+FFFD, not as its last raw byte.
  EXPECT_EQ(lastScalar("x\xE2\x82"), U'\uFFFD');
}

TEST(UnicodeTest, GraphemeClusters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // A cluster may span several code points: the family is three emoji held together by joiners,
  // and four regional indicators pair from the left into two flags. CR LF stays whole, but LF CR
  // splits in two.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"ASCII", "ab", {"a", "b"}},
      {"CR LF is one character", "a\r\n\n\r", {"a", "\r\n", "\n", "\r"}},
      {"combining marks", "e\u0301\u0323x", {"e\u0301\u0323", "x"}},
      {"family emoji", "👨‍👩‍👧!", {"👨‍👩‍👧", "!"}},
      {"skin tone", "👍🏽👍", {"👍🏽", "👍"}},
      {"flags pair up", "🇫🇷🇩🇪", {"🇫🇷", "🇩🇪"}},
      {"Hangul jamo", "\u1100\u1161\u11A8a", {"\u1100\u1161\u11A8", "a"}},
      {"zero-width space stands alone", "a\u200Bb", {"a", "\u200B", "b"}},
      {"keycap", "#\uFE0F\u20E3", {"#\uFE0F\u20E3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemes(c.text), c.expected) << c.name;
    EXPECT_EQ(graphemeCount(c.text), c.expected.size()) << c.name;
    const auto bounds = graphemeBoundaries(c.text);
    // Even empty text has a boundary, at 0, which is both its start and its size. The check is
    // fatal because front and back on an empty vector are undefined.
    ASSERT_FALSE(bounds.empty()) << c.name;
    EXPECT_EQ(bounds.front(), 0u) << c.name;
    // Boundaries are byte offsets into the UTF-8 text. For the skin tone row, three code points of
    // four bytes put the last one at 12.
    EXPECT_EQ(bounds.back(), c.text.size()) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(firstGrapheme(c.text), std::nullopt);
      EXPECT_EQ(lastGrapheme(c.text), std::nullopt);
    } else {
      EXPECT_EQ(firstGrapheme(c.text), c.expected.front()) << c.name;
      EXPECT_EQ(lastGrapheme(c.text), c.expected.back()) << c.name;
    }
  }
}

TEST(UnicodeTest, FullCaseMappings) {
  struct Case {
    std::string text, lower, upper;
  };
  // Mappings may change the number of code points: ß becomes SS, the ﬁ ligature becomes FI, and İ
  // becomes i followed by U+0307. Lower-casing also looks at context, since a sigma at the end of
  // a word takes its final form ς.
  const std::vector<Case> cases = {
      {"Hello", "hello", "HELLO"},
      {"Straße", "straße", "STRASSE"},
      {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος", "ΟΔΟΣ ΟΔΟΣ"},
      {"ﬁne", "ﬁne", "FINE"},
      {"Ǆemal", "ǆemal", "ǄEMAL"},
      {"👍🏽 1", "👍🏽 1", "👍🏽 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
    EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
  }
}

TEST(UnicodeTest, CaseMappingIgnoresTheProcessLocale) {
  // The ICU default locale is shared by the whole process, so it is put back at the end; otherwise
  // later tests would run under Turkish rules.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(lowercased("DİVAN IŞIK"), "di\u0307van işik");
  EXPECT_EQ(uppercased("iyi"), "IYI");
  icu::Locale::setDefault(saved, status);
}

TEST(UnicodeTest, Capitalization) {
  EXPECT_EQ(capitalizedFirst(""), "");
  EXPECT_EQ(capitalizedFirst("émile ZOLA"), "Émile ZOLA");
  // The first letter takes its full uppercase form, SS, and not the titlecase Ss.
  EXPECT_EQ(capitalizedFirst("ßa"), "SSa");
  EXPECT_EQ(capitalizedFirst("e\u0301cole"), "E\u0301cole");
  // Here the rest of each word is lowercased, whereas capitalizedFirst above leaves ZOLA as it
  // was.
  EXPECT_EQ(capitalizedWords("hello WORLD ça va"), "Hello World Ça Va");
}

TEST(UnicodeTest, TrimmingRemovesWhitespaceAndNewlinesAtTheEnds) {
  struct Case {
    std::string text, both, leading, trailing;
  };
  // The no-break space, the ideographic space and the Unicode line separators are trimmed, but the
  // zero-width space is not whitespace and stays. Whitespace inside the text is kept.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {" \u00A0a b\u3000\r\n", "a b", "a b\u3000\r\n", " \u00A0a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u2028x\u0085", "x", "x\u0085", "\u2028x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text), c.both) << c.text;
    EXPECT_EQ(trimmedLeading(c.text), c.leading) << c.text;
    EXPECT_EQ(trimmedTrailing(c.text), c.trailing) << c.text;
  }
}

TEST(UnicodeTest, CanonicalEquivalence) {
  EXPECT_EQ(nfc("cafe\u0301"), "caf\u00E9");
  EXPECT_EQ(nfc("\u212B"), "\u00C5");  // the Angstrom sign composes to Å
  EXPECT_EQ(nfc("\uFB01"), "\uFB01");   // compatibility forms stay
  EXPECT_EQ(nfc("bad\xFF"), "bad\uFFFD");
  EXPECT_TRUE(canonicallyEqual("cafe\u0301", "café"));
  // The marks sit above and below the letter and do not interact, so canonical ordering brings
  // both sequences to the same order.
  EXPECT_TRUE(canonicallyEqual("q\u0307\u0323", "q\u0323\u0307"));
  EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));
  EXPECT_FALSE(canonicallyEqual("a", "A"));
}

TEST(UnicodeTest, CaseInsensitiveEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Equality needs full case folding, as ß equals SS and both small sigmas equal the capital, and
  // also canonical equivalence, as É equals a plain e with a combining acute. Accents still count,
  // so a and ä differ.
  const std::vector<Case> cases = {
      {"Hello", "hELLO", true},
      {"Hello", "Help", false},
      {"straße", "STRASSE", true},
      {"É", "e\u0301", true},
      {"ǅ", "ǆ", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"a", "ä", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vk::unicode
