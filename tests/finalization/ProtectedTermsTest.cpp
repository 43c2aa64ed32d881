/*
 * Follows protected terms through their whole path. The term list is normalised and may gain
 * built-in words, terms found in a text are swapped for numbered placeholders, and the
 * placeholders in an edited answer are turned back into the exact words they stood for.
 * protectTerms and restoreProtectedTerms are linked by the tokenToOriginal map, which must go
 * unchanged from one to the other. Restoration gives an empty optional when the placeholders in
 * the answer do not agree with that map.
 */
#include "finalization/ProtectedTerms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk::proofreading {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

struct PatternCase {
  const char* name;
  std::string term;
  std::string text;
  bool matches;
};

TEST(ProtectedTermsTest, TermPatternsAreLiteralGuardedAndCaseInsensitive) {
  // The guard against longer words applies to an end of the term that is itself a word character.
  // "A+" ends in a symbol, so it matches in "A+B", but its first letter is guarded, so "BA+" does
  // not match. A space in the term stands for any run of whitespace, but at least one character of
  // it.
  const PatternCase cases[] = {
      {"whole word", "Acme", "call acme now", true},
      {"not inside a longer word", "kill", "a new skill", false},
      {"not before a longer word", "bomb", "bombastic", false},
      {"capitalised at a sentence start", "kill", "Kill it.", true},
      {"not after an underscore", "term", "my_term", false},
      {"symbol end has no back guard", "A+", "grade A+B", true},
      {"letter start keeps the front guard", "A+", "grade BA+", false},
      {"hyphen is literal", "e-mail", "send an E-Mail today", true},
      {"hyphen is not a class", "e-mail", "send an email today", false},
      {"dot is literal", "v1.2", "version v1x2", false},
      {"brackets and specials are literal", "C++ (beta) [x]|$^", "using c++ (BETA) [x]|$^ here", true},
      {"a space matches a line break", "Acme Corp", "Acme\nCorp", true},
      {"a space matches two spaces", "Acme Corp", "Acme  Corp", true},
      {"a space needs some whitespace", "Acme Corp", "AcmeCorp", false},
      {"non-ASCII letters guard too", "Zoë", "Zoë's", true},
      {"digits guard", "B2", "B22", false},
  };
  for (const auto& c : cases) {
    auto regex = protectedTermRegex(c.term);
    ASSERT_TRUE(regex) << c.name;
    EXPECT_EQ(regex->contains(c.text), c.matches) << c.name;
  }
}

TEST(ProtectedTermsTest, NormalisationTrimsDeduplicatesAndOrdersLongestFirst) {
  // The first spelling of a duplicate is kept, so "  Acme  " wins over the later "acme" and
  // "ACME". Longest first matters for protection, where "Acme Corp" has to be found before "Acme"
  // can take part of it.
  EXPECT_THAT(normalizedProtectedTerms({"  Acme  ", "   ", "", "acme", "ACME", "b", "Zed", "abc", "Acme Corp"}),
              ElementsAre("Acme Corp", "Acme", "Zed", "abc", "b"));
  EXPECT_THAT(normalizedProtectedTerms({"ACME", "acme"}), ElementsAre("ACME"));
  EXPECT_THAT(normalizedProtectedTerms({}), IsEmpty());
}

TEST(ProtectedTermsTest, BuiltInWordsAreAppendedWhenPresent) {
  EXPECT_THAT(appendingBuiltInProtectedWords({"Acme"}, "He shot the Kill switch, skill intact"),
              ElementsAre("Acme", "shot", "kill"));
  EXPECT_THAT(appendingBuiltInProtectedWords({}, "nothing here"), IsEmpty());
}

TEST(ProtectedTermsTest, ProtectionWalksBackwardsLongerTermsFirst) {
  auto p = protectTerms({"acme corp", "Acme"}, "Send it to Acme Corp and acme corp");
  // Numbers are given from the end of the text, so the last match is 0 and the first is 1.
  // Replacing backwards leaves the positions of earlier matches valid. Nothing remains for the
  // shorter "Acme", and the map keeps each match as written, not as the term is spelled.
  EXPECT_EQ(p.tokenizedText, "Send it to VKTERM1END and VKTERM0END");
  EXPECT_THAT(p.tokenToOriginal, ElementsAre(Pair("VKTERM0END", "acme corp"), Pair("VKTERM1END", "Acme Corp")));
}

TEST(ProtectedTermsTest, ProtectionKeepsTheExactSpacingForRestoration) {
  auto p = protectTerms({"Acme Corp"}, "Ask Acme\nCorp and Acme  Corp.");
  EXPECT_EQ(p.tokenizedText, "Ask VKTERM1END and VKTERM0END.");
  auto restored = restoreProtectedTerms("Ask VKTERM1END, and VKTERM0END.", p.tokenToOriginal);
  EXPECT_EQ(restored, "Ask Acme\nCorp, and Acme  Corp.");
}

TEST(ProtectedTermsTest, NothingToProtectGivesTheTextAndAnEmptyMap) {
  auto p = protectTerms({"  "}, "plain words");
  EXPECT_EQ(p.tokenizedText, "plain words");
  EXPECT_THAT(p.tokenToOriginal, IsEmpty());
  EXPECT_EQ(restoreProtectedTerms("Plain words.", {}), "Plain words.");
  // Even with nothing protected, a placeholder in the answer is an error: there is no original to
  // put in its place.
  EXPECT_FALSE(restoreProtectedTerms("Plain VKTERM0END.", {}));
}

struct RestoreCase {
  const char* name;
  std::string answer;
  std::optional<std::string> expected;
};

TEST(ProtectedTermsTest, RestorationToleratesSpacingAndCaseButNotSplitDigits) {
  // The pair 0 and 10 makes wrong digit handling visible: "VKTERM 1 0END" must be read neither as
  // 10 nor as 0. Each key has to occur at least once, while extra copies are allowed.
  const std::map<std::string, std::string> map{{"VKTERM0END", "Acme"}, {"VKTERM10END", "Zed"}};
  const RestoreCase cases[] = {
      {"as sent", "VKTERM0END and VKTERM10END.", "Acme and Zed."},
      {"spaced and lower-cased", "vkterm 0 end and VKTerm10 END.", "Acme and Zed."},
      {"repeated placeholder restores every copy", "VKTERM0END VKTERM0END VKTERM10END", "Acme Acme Zed"},
      {"split digits do not match", "VKTERM0END and VKTERM 1 0END.", std::nullopt},
      {"a dropped placeholder fails", "VKTERM0END only.", std::nullopt},
      {"the instruction echo fails", "VKTERM0END VKTERM10END VKTERM[0-9]+END", std::nullopt},
      {"an unknown placeholder fails", "VKTERM0END VKTERM10END vkterm7end", std::nullopt},
      {"glued to a word does not count", "xVKTERM0END VKTERM10END", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreProtectedTerms(c.answer, map), c.expected) << c.name;
}

TEST(ProtectedTermsTest, ReplacementTextIsLiteral) {
  // Used as a regex replacement template, this text could be taken for group references; it has to
  // come out character for character.
  auto restored = restoreProtectedTerms("Pay VKTERM0END.", {{"VKTERM0END", "$1 \\0 fee"}});
  EXPECT_EQ(restored, "Pay $1 \\0 fee.");
}

TEST(ProtectedTermsTest, TermsPresent) {
  EXPECT_EQ(termsPresent({"acme corp", "zed", "kill"}, "Acme\tCorp said skill"), std::set<std::string>{"acme corp"});
  EXPECT_TRUE(termsPresent({"zed"}, "").empty());
  EXPECT_TRUE(anyTermPresent({"  Acme "}, "acme!"));
  // Blank terms have to be dropped first, as an empty pattern would match any text.
  EXPECT_FALSE(anyTermPresent({"", "   "}, "anything"));
}

}  // namespace
}  // namespace vk::proofreading
