/*
 * Checks how one text is chosen when a primary and a classic engine have both produced one. decide
 * walks through a cascade of rules and returns the side, the reason, and the features with their
 * score. classicDecisionScore turns those features into a number between 0 and 1 that the last
 * rules of the cascade use, and decisionTokens cuts a text into comparable words.
 * choosePrimaryCandidate works one step earlier: it weighs the primary against its alternatives
 * and returns the text and a label.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "finalization/DualEngineMerger.h"
#include "finalization/PolicyTestWords.h"

namespace vk {
namespace {

using testwords::words;

// Returns an optional so that a table row can hold either a summary or std::nullopt.
std::optional<ConfidenceSummary> summary(double average, double lowRatio, int tokens = 5) {
  return ConfidenceSummary{average, lowRatio, tokens, {}};
}

// The reason names the rule that ended the cascade. The flag alone would not show a change in the
// order of the rules, since many reasons share the same side.
struct DecisionCase {
  const char* name;
  std::string primary;
  std::string classic;
  std::optional<ConfidenceSummary> confidence;
  std::string reason;
  bool useClassic;
};

TEST(DualEngineMergerTest, DecisionCascadeReachesEveryReason) {
  // Coverage is the classic word count over the primary's: 6 over 3 gives 2.0 and passes the bar
  // of 1.8, while 8 over 5 gives 1.6 and does not. The confidence bounds are inclusive, so 0.55
  // and 0.4 still count as confident and 0.5499 or 0.41 does not. For abysmal confidence the
  // coverage bar drops once the primary has ten words: 4 of 10 (0.4) is enough there, but 4 of 9
  // (0.44) is not.
  const std::vector<DecisionCase> cases = {
      {"empty primary, classic has words", "", "hello there", std::nullopt, "primary_empty", true},
      {"primary of trimmed characters only counts as empty", "... (?) \"'`", "hello there", summary(0.9, 0.0),
       "primary_empty", true},
      {"both empty", "  ", "", std::nullopt, "primary_empty_classic_short", false},
      {"classic only line breaks, garbled primary", "the the the", "\n\n", std::nullopt, "classic_formatting_commands",
       true},
      {"classic line break with a doubtful summary", "we should meet", "\n", summary(0.5, 0.2),
       "classic_formatting_commands", true},
      {"line breaks fewer than the classic words", "the the the", "we should meet\nnow", std::nullopt,
       "no_confidence_primary_garbled", true},
      {"line breaks but a confident good primary", "we should meet", "\n", summary(0.9, 0.0), "classic_too_short",
       false},
      {"strict: three classic words are too few", "five words in the primary", "three good words", std::nullopt,
       "classic_too_short", false},
      {"strict: CR LF counts as one line break", "five words in the primary", "alpha beta\r\n", std::nullopt,
       "classic_too_short", false},
      {"strict: a line break adds to the classic length", "five words in the primary", "alpha beta\ngamma",
       std::nullopt, "no_confidence", false},
      {"lenient for a garbled primary", "go go go go", "x", std::nullopt, "classic_too_short", false},
      {"lenient: one-word primary, two-word classic", "hello", "hello there", std::nullopt,
       "no_confidence_primary_too_short", true},
      {"classic covers much more", "one two three", "one two three four five six", std::nullopt,
       "no_confidence_classic_high_coverage", true},
      {"classic covers more, but not 1.8 times", "one two three four five", words(8), std::nullopt, "no_confidence",
       false},
      {"garbled primary, clean classic", "go go go go", "we should go now", std::nullopt,
       "no_confidence_primary_garbled", true},
      {"both garbled", "go go go go", "no no no no", std::nullopt, "no_confidence", false},
      {"no summary, nothing against the primary", "we should meet at noon", "we should meet at new", std::nullopt,
       "no_confidence", false},
      {"confident primary at the bounds", "alpha beta gamma delta epsilon", "alpha beta gamma delta epsilon",
       summary(0.55, 0.4), "confidence_high", false},
      {"average just below the bound is low confidence", "alpha beta gamma delta epsilon",
       "alpha beta gamma delta epsilon", summary(0.5499, 0.4), "low_confidence_primary_ok", false},
      {"low ratio just above the bound is low confidence", "alpha beta gamma delta epsilon",
       "alpha beta gamma delta epsilon", summary(0.9, 0.41), "low_confidence_primary_ok", false},
      {"abysmal confidence with enough classic coverage", "alpha beta gamma delta", "zeta eta theta kappa",
       summary(0.3, 0.8), "confidence_abysmal", true},
      {"a long primary lowers the coverage bar", words(10), "zeta eta theta kappa", summary(0.3, 0.8),
       "confidence_abysmal", true},
      {"a short primary keeps the higher bar", words(9), "zeta eta theta kappa", summary(0.3, 0.8),
       "low_confidence_primary_ok", false},
      {"heuristic never prefers a garbled classic", "we should go now home", "go go go go", summary(0.5, 0.5),
       "low_confidence_primary_ok", false},
      {"heuristic prefers classic, ranker just above 0.45", "one two three four.", "alpha beta gamma delta",
       summary(1.0, 0.5), "low_confidence_classic_better", true},
      {"heuristic prefers a clearly better classic that covers the primary", "alpha beta gamma alpha delta",
       "alpha beta gamma delta epsilon", summary(0.5, 0.5), "low_confidence_classic_better", true},
      {"heuristic prefers classic, ranker vetoes", "go go go go go go go go", "go go go go", summary(0.5, 0.5),
       "low_confidence_ranker_veto", false},
      {"heuristic and ranker prefer classic", "go go go go", "we should go now home", summary(0.5, 0.5),
       "low_confidence_classic_better", true},
      {"ranker alone prefers classic", "alpha beta gamma alpha delta", "zeta eta.", summary(0.0, 1.0),
       "low_confidence_ranker_classic", true},
      {"ranker just below 0.45 keeps primary", "alpha beta gamma delta epsilon", "alpha beta gamma delta epsilon",
       summary(0.0, 0.6), "low_confidence_primary_ok", false},
      {"ranker undecided", "alpha beta gamma delta epsilon", "zeta eta", summary(0.0, 1.0), "ranker_marginal_reconcile",
       false},
      {"ranker score in [0.55, 0.58) keeps primary", "alpha beta gamma delta epsilon", "zeta eta.", summary(0.0, 1.0),
       "low_confidence_primary_ok", false},
  };
  // The undecided row can be followed with the weights from RankerWeighsEveryFeature, taking both
  // qualities as equal. Coverage 0.4 gives -0.81, average 0.0 gives 0.605, low ratio 1.0 gives
  // 0.66 and the word ratio gives -0.27; with the constant -0.28 the sum is -0.095, a score of
  // about 0.48. The full stop after "eta" in the next row adds 0.35 and lifts the score to about
  // 0.56, inside the band that keeps the primary.
  for (const auto& c : cases) {
    const DualEngineDecision d = DualEngineMerger::decide(c.primary, c.classic, c.confidence);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.useClassic, c.useClassic) << c.name;
    // The two asserts stop the test here if a value is absent, because both are dereferenced
    // below. Decisions made by the early rules have to carry them too.
    ASSERT_TRUE(d.decisionFeatures) << c.name;
    ASSERT_TRUE(d.decisionScoreClassic) << c.name;
    // The carried score is always the ranker's view of the carried snapshot.
    EXPECT_DOUBLE_EQ(*d.decisionScoreClassic, DualEngineMerger::classicDecisionScore(*d.decisionFeatures)) << c.name;
  }
}

TEST(DualEngineMergerTest, AClassicTextHoldingMoreOfTheUsersTermsIsPreferred) {
  const std::vector<std::string> terms = {"Kubernetes", "Terraform", "Grafana"};
  struct Case {
    const char* name;
    std::string primary;
    std::string classic;
    std::vector<std::string> terms;
    bool preferred;
  };
  // The classic text has to hold strictly more terms, so a tie keeps the primary. It must also not
  // be much shorter: against the 16 letters of "aaaa bbbb cccc dddd", 13 letters stay above three
  // quarters, which is 12, and 9 fall below it.
  const Case cases[] = {
      {"terms only the classic side could say", "we deploy cooper net is with terrify men", "we deploy Kubernetes with Terraform",
       terms, true},
      {"any letter case", "we deploy cooper net is today", "we deploy kubernetes today", terms, true},
      {"the primary holds as many", "we deploy Kubernetes today", "we deploy Kubernetes today", terms, false},
      {"the primary holds more", "Grafana and Kubernetes today", "graph on and Kubernetes today", terms, false},
      {"no terms anywhere", "meet me at noon", "meet me at the station", terms, false},
      {"no vocabulary", "we deploy cooper net is today", "we deploy Kubernetes today", {}, false},
      {"three quarters of the primary's letters kept", "aaaa bbbb cccc dddd", "aaaa Grafana cc", terms, true},
      {"the classic text lost more than a quarter", "aaaa bbbb cccc dddd", "Grafana bb", terms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DualEngineMerger::classicHoldsMoreTerms(c.primary, c.classic, c.terms), c.preferred) << c.name;
  }
}

TEST(DualEngineMergerTest, DecisionCarriesItsFeatures) {
  // The primary has three words and the classic text five, three of them shared, which gives the
  // 5/3 and 3/5 below. The space after the full stop is deliberate: the punctuation flag looks at
  // the very last character.
  const DualEngineDecision d = DualEngineMerger::decide("We will go. ", "we will go now today!", summary(0.5, 0.5, 7));
  EXPECT_DOUBLE_EQ(d.primaryScore, 1.0);
  EXPECT_DOUBLE_EQ(d.classicScore, 1.0);
  EXPECT_DOUBLE_EQ(d.coverageRatio, 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(d.overlapRatio, 3.0 / 5.0);
  EXPECT_EQ(d.avgConfidence, 0.5);
  EXPECT_EQ(d.lowConfidenceRatio, 0.5);
  const DualDecisionFeatureSnapshot& f = *d.decisionFeatures;
  EXPECT_EQ(f.confidenceAverage, 0.5);
  EXPECT_EQ(f.lowConfidenceRatio, 0.5);
  EXPECT_EQ(f.tokenCount, 7);
  EXPECT_DOUBLE_EQ(f.wordCountRatio, 5.0 / 3.0);
  EXPECT_EQ(f.wordCountDelta, 2);
  EXPECT_FALSE(f.primaryEndsWithPunctuation) << "a space after the full stop";
  EXPECT_TRUE(f.classicEndsWithPunctuation);
  // Equal quality and coverage over the bar, but an overlap of exactly 0.6 is not below 0.6.
  EXPECT_FALSE(f.heuristicClassicPreferred);
  // The sum of the weighted features is about 0.895 and the score about 0.71, well past 0.58, so
  // the ranker picks classic without help from the heuristic.
  EXPECT_EQ(d.reason, "low_confidence_ranker_classic");
}

TEST(DualEngineMergerTest, EarlyRulesLeaveHeuristicUnsetAndUseBaseScore) {
  // Without a summary the cascade ends before the heuristic and the ranker are consulted. The
  // confidence fields have to stay unset and not become 0, because the ranker would read an
  // average of 0 as very poor confidence and lean towards classic.
  const DualEngineDecision d = DualEngineMerger::decide("hello", "hello there", std::nullopt);
  ASSERT_EQ(d.reason, "no_confidence_primary_too_short");
  EXPECT_FALSE(d.avgConfidence);
  EXPECT_FALSE(d.lowConfidenceRatio);
  EXPECT_FALSE(d.decisionFeatures->confidenceAverage);
  EXPECT_FALSE(d.decisionFeatures->tokenCount);
  EXPECT_FALSE(d.decisionFeatures->heuristicClassicPreferred);
  EXPECT_DOUBLE_EQ(d.coverageRatio, 2.0);
  EXPECT_DOUBLE_EQ(d.decisionFeatures->wordCountRatio, 2.0);
}

TEST(DualEngineMergerTest, EmptyPrimaryHasZeroCoverage) {
  // The two ratios treat an empty primary differently. Coverage falls back to 0.0, while the word
  // count ratio comes out as 2.0, as if the primary had one word, so neither divides by zero.
  const DualEngineDecision d = DualEngineMerger::decide("", "one two", std::nullopt);
  EXPECT_EQ(d.coverageRatio, 0.0);
  EXPECT_EQ(d.overlapRatio, 0.0);
  EXPECT_EQ(d.decisionFeatures->wordCountRatio, 2.0);
  EXPECT_EQ(d.decisionFeatures->wordCountDelta, 2);
}

// The formula is written out again here, so that the expected scores do not come from the code
// under test.
double logistic(double o) { return 1.0 / (1.0 + std::exp(-o)); }

TEST(DualEngineMergerTest, RankerWeighsEveryFeature) {
  // With both qualities equal and the ratios at 1.0, the difference terms cancel out. What remains
  // is the constant -0.28 and the full overlap at -0.9, and each row below then moves a single
  // term.
  DualDecisionFeatureSnapshot base;
  base.primaryScore = 1.0;
  base.classicScore = 1.0;
  base.coverageRatio = 1.0;
  base.overlapRatio = 1.0;
  base.wordCountRatio = 1.0;
  // -0.28 - 0.9
  EXPECT_DOUBLE_EQ(DualEngineMerger::classicDecisionScore(base), logistic(-1.18));

  struct Case {
    const char* name;
    std::function<void(DualDecisionFeatureSnapshot&)> change;
    // The weighted sum before the logistic function is applied.
    double o;
  };
  // Ratios count by their distance from 1, within limits: coverage 9.0 adds no more than 2 times
  // 1.35, and word ratio 5.0 no more than 1 times 0.45. Confidence counts by its distance from the
  // bounds used in the cascade: 0.55 - 0.05 and 0.9 - 0.4 both give 0.5, each weighed by 1.1.
  const std::vector<Case> cases = {
      {"quality difference", [](auto& f) { f.primaryScore = 0.5; }, -1.18 + 2.1 * 0.5},
      {"coverage clamped above", [](auto& f) { f.coverageRatio = 9.0; }, -1.18 + 1.35 * 2},
      {"coverage clamped below", [](auto& f) { f.coverageRatio = 0.0; }, -1.18 - 1.35},
      {"no overlap", [](auto& f) { f.overlapRatio = 0.0; }, -0.28},
      {"confidence average", [](auto& f) { f.confidenceAverage = 0.05; }, -1.18 + 1.1 * 0.5},
      {"low ratio", [](auto& f) { f.lowConfidenceRatio = 0.9; }, -1.18 + 1.1 * 0.5},
      {"classic punctuation", [](auto& f) { f.classicEndsWithPunctuation = true; }, -1.18 + 0.35},
      {"primary punctuation", [](auto& f) { f.primaryEndsWithPunctuation = true; }, -1.18 - 0.35},
      {"word ratio clamped above", [](auto& f) { f.wordCountRatio = 5.0; }, -1.18 + 0.45},
      {"word ratio below", [](auto& f) { f.wordCountRatio = 0.5; }, -1.18 - 0.45 * 0.5},
      {"heuristic", [](auto& f) { f.heuristicClassicPreferred = true; }, -1.18 + 0.85},
      {"token count and delta are not weighed",
       [](auto& f) {
         f.tokenCount = 1000;
         f.wordCountDelta = -50;
       },
       -1.18},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    DualDecisionFeatureSnapshot f = base;
    c.change(f);
    // A small tolerance is needed because adding the terms in a different order can change the
    // last bits.
    EXPECT_NEAR(DualEngineMerger::classicDecisionScore(f), logistic(c.o), 1e-12) << c.name;
  }
}

TEST(DualEngineMergerTest, RankerStaysStrictlyInsideTheUnitInterval) {
  DualDecisionFeatureSnapshot high;
  high.classicScore = 1e6;
  high.coverageRatio = 1e6;
  DualDecisionFeatureSnapshot low;
  low.primaryScore = 1e6;
  low.confidenceAverage = 1e6;
  DualDecisionFeatureSnapshot broken;
  broken.confidenceAverage = std::nan("");
  // Sums this large would round the logistic function to exactly 0 or 1 in a double, so the sum is
  // held within -20 and 20. The broken snapshot also tests for NaN: every comparison with NaN is
  // false, so both expectations would fail if it reached the score.
  for (const auto& f : {high, low, broken}) {
    const double score = DualEngineMerger::classicDecisionScore(f);
    EXPECT_GT(score, 0.0);
    EXPECT_LT(score, 1.0);
  }
  EXPECT_DOUBLE_EQ(DualEngineMerger::classicDecisionScore(high), logistic(20.0));
  EXPECT_DOUBLE_EQ(DualEngineMerger::classicDecisionScore(low), logistic(-20.0));
}

TEST(DualEngineMergerTest, DecisionTokensTrimOnlyTheirFifteenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    WordList expected;
  };
  // Trimming works from the outside in and stops at the first character that is not in the set, so
  // "e.g." loses its last point but keeps the inner one. Typographic quotes, dashes and the
  // ellipsis character are not in the set. The combining accent merges with the quote before it
  // into one character, so that quote stays while the closing one goes.
  const std::vector<Case> cases = {
      {"outer marks trimmed, case folded",
       "(Hello), [World]! {ok}; \"yes\" 'no' `x`: a.",
       {"hello", "world", "ok", "yes", "no", "x", "a"}},
      {"inner marks stay", "don't e.g. 3.5", {"don't", "e.g", "3.5"}},
      {"other punctuation stays", "—dash— “curly” wait… «non»", {"—dash—", "“curly”", "wait…", "«non»"}},
      {"pieces left empty are dropped", "... () \"\" hello ?!", {"hello"}},
      {"a quote with a combining mark is a letter-like character", "\"\u0301x\"", {"\"\u0301x"}},
      {"non-ASCII words are lower-cased", "ÉCOLE, Straße.", {"école", "straße"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DualEngineMerger::decisionTokens(c.text), c.expected) << c.name;
}

TEST(DualEngineMergerTest, CandidateChoiceWithoutRealAlternativesDecidesNothing) {
  // A blank primary is handed back exactly as it came, even though a usable alternative is on
  // offer.
  const PrimaryCandidate blank = DualEngineMerger::choosePrimaryCandidate(" \n", {"something"}, "x", std::nullopt);
  EXPECT_EQ(blank.text, " \n");
  EXPECT_EQ(blank.label, "primary");

  // Blank alternatives, and those differing only in case or outer spaces, are no real choice. The
  // primary keeps its own capitals but is trimmed, unlike the blank one above.
  const PrimaryCandidate same = DualEngineMerger::choosePrimaryCandidate(
      "  Hello there \n", {"hello there", " HELLO THERE ", "", "\t"}, "go go go go", std::nullopt);
  EXPECT_EQ(same.text, "Hello there");
  EXPECT_EQ(same.label, "primary");
}

TEST(DualEngineMergerTest, CandidateChoicePrefersAlternativesThatKeepThePrimarySide) {
  struct Case {
    const char* name;
    std::string primary;
    std::vector<std::string> alternatives;
    std::string classic;
    std::optional<ConfidenceSummary> confidence;
    std::string text;
    std::string label;
  };
  // The side comes first: a candidate that keeps the primary side beats one that would lose to
  // classic, whatever their order. On the same side, clearly better quality wins. Only with equal
  // quality does the classic score count, and it has to be lower by more than 0.04, so small
  // differences leave the primary in place. The summary of 0.9 and 0.1 counts as confident and
  // keeps both candidates on the primary side in those rows.
  const std::vector<Case> cases = {
      // The garbled primary loses to classic; the clean alternative keeps the primary side.
      {"an alternative keeping primary beats a primary losing to classic",
       "go go go go",
       {"", "we should go now"},
       "we shall go now",
       std::nullopt,
       "we should go now",
       "primary_alt_2"},
      {"an alternative losing to classic never replaces a primary keeping it",
       "we should go now",
       {"go go go go"},
       "we shall go now",
       std::nullopt,
       "we should go now",
       "primary"},
      {"same side: clearly better quality wins",
       "go go we go now",
       {" we go home now "},
       "alpha beta gamma delta",
       summary(0.9, 0.1),
       "we go home now",
       "primary_alt_1"},
      {"same side, equal quality, a higher classic score: the first stays",
       "alpha beta gamma delta epsilon zeta eta theta iota kappa",
       {"alpha beta gamma delta epsilon zeta eta theta iota"},
       "alpha beta gamma delta",
       summary(0.9, 0.1),
       "alpha beta gamma delta epsilon zeta eta theta iota kappa",
       "primary"},
      // Equal quality; the alternative shares every word with classic, so the ranker leans less to classic.
      {"same side, equal quality: a clearly lower classic score wins",
       "one two three four",
       {"alpha beta gamma delta"},
       "alpha beta gamma delta",
       summary(0.9, 0.1),
       "alpha beta gamma delta",
       "primary_alt_1"},
      {"same side: a clearly worse quality never wins on the classic score",
       "one two three four five six",
       {"alpha beta gamma delta epsilon zeta alpha"},
       "alpha beta gamma delta epsilon zeta",
       summary(0.9, 0.1),
       "one two three four five six",
       "primary"},
      {"same side, equal quality: a classic score lower by no more than 0.04 is not enough",
       "alpha beta one two three four",
       {"alpha beta gamma one two three"},
       "alpha beta gamma delta epsilon zeta",
       summary(0.9, 0.1),
       "alpha beta one two three four",
       "primary"},
      {"alternative keeping primary beats a primary the heuristic hands to classic",
       "one two three four",
       {"alpha beta gamma delta"},
       "alpha beta gamma delta",
       summary(0.5, 0.5),
       "alpha beta gamma delta",
       "primary_alt_1"},
  };
  for (const auto& c : cases) {
    const PrimaryCandidate chosen =
        DualEngineMerger::choosePrimaryCandidate(c.primary, c.alternatives, c.classic, c.confidence);
    EXPECT_EQ(chosen.text, c.text) << c.name;
    // The number in the label is the position in the list as it was passed, counted from 1 with
    // blank entries included. That is why the first row expects primary_alt_2 although its first
    // alternative is empty.
    EXPECT_EQ(chosen.label, c.label) << c.name;
  }
}

}  // namespace
}  // namespace vk
