/*
 * Checks, through tables of named cases, when a transcript of the classic recogniser may take the
 * place of the best one held so far, and how words become session hints on the way. Every policy
 * is built by policyWith from vocabulary terms and hint counts. The tests go from the bottom up:
 * hits and scores first, then the tie-break, then the cascade that rests on them, and last the
 * bookkeeping that yields the counts. Many texts sit exactly on a threshold, so one word more or
 * less in a row changes what it proves.
 */
#include <gtest/gtest.h>

#include "finalization/ClassicAssistPolicy.h"
#include "finalization/PolicyTestWords.h"

namespace vk {
namespace {

using testwords::words;

// "x y x y ...": n words that keep repeating.
std::string alternating(int n) {
  std::string text;
  // The separator is wrapped in a std::string because two string literals cannot be added. It is
  // left out before the first word, so alternating(3) gives "x y x" and alternating(0) an empty
  // text.
  for (int i = 0; i < n; ++i) text += std::string(i > 0 ? " " : "") + (i % 2 == 0 ? "x" : "y");
  return text;
}

// Only terms and hint counts are set, so whatever else the policy holds keeps its default in all
// tests here.
ClassicAssistPolicy policyWith(std::vector<std::string> terms, ClassicAssistPolicy::HintCounts hints = {}) {
  ClassicAssistPolicy policy;
  policy.vocabularyTerms = std::move(terms);
  policy.sessionHintCounts = std::move(hints);
  return policy;
}

// The score is the number of words, at most 24, plus 5 for each vocabulary term found and 3 for
// each hint found whose count is at least 2. "anna zorp blip" has 3 words, one term and two hints:
// 3 + 5 + 6 = 14. Hits are counted per entry, not per occurrence: three "ok" in the text give one
// hit, while the entries "ok" and "OK" give two for a single word.
TEST(ClassicAssistPolicyTest, TermsAndHintsOccurAsWholeWordsOrContiguousRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    ClassicAssistPolicy::HintCounts hints;
    std::string text;
    int hits;
    int score;
  };
  // Matching ignores punctuation, but the word count does not: "a -- b" scores 3 although the term
  // "--" can never be found in it.
  const std::vector<Case> cases = {
      {"no terms", {}, {}, "hello there", 0, 2},
      {"single word, case and punctuation ignored", {"Kubernetes"}, {}, "I use kubernetes, daily.", 1, 4 + 5},
      {"a part of a word is no occurrence", {"net"}, {}, "the network", 0, 2},
      {"contiguous run", {"New York"}, {}, "we fly to new york.", 1, 5 + 5},
      {"words apart are no run", {"New York"}, {}, "new jersey and york", 0, 4},
      {"a term longer than the text", {"one two three"}, {}, "one two", 0, 2},
      {"a term of punctuation only never occurs", {"--"}, {}, "a -- b", 0, 3},
      {"each entry counts once", {"ok"}, {}, "ok ok ok", 1, 3 + 5},
      {"repeated entries count each", {"ok", "OK"}, {}, "ok", 2, 1 + 10},
      {"a hint seen once is no hint yet", {}, {{"zorp", 1}}, "zorp here", 0, 2},
      {"a hint with a count of two", {}, {{"zorp", 2}}, "zorp here", 1, 2 + 3},
      {"terms and hints add up", {"Anna"}, {{"zorp", 3}, {"blip", 2}}, "anna zorp blip", 3, 3 + 5 + 6},
      {"word credit is capped at 24", {}, {}, words(30), 0, 24},
  };
  for (const auto& c : cases) {
    const ClassicAssistPolicy policy = policyWith(c.terms, c.hints);
    EXPECT_EQ(policy.vocabularyHitCount(c.text), c.hits) << c.name;
    EXPECT_EQ(policy.candidateScore(c.text), c.score) << c.name;
  }
}

TEST(ClassicAssistPolicyTest, BreakTieOnQualityThenLength) {
  const ClassicAssistPolicy policy;
  // "a b a b" scores 0, "a b c d" scores 1.
  EXPECT_TRUE(policy.breakTie("a b c d", "a b a b c d e f"));
  // The same pair as above with the arguments swapped: two more distinct words do not make up for
  // the repeated "a b".
  EXPECT_FALSE(policy.breakTie("a b a b c d e f", "a b c d"));
  // Both score 1: the longer one wins.
  EXPECT_TRUE(policy.breakTie("a b c d e", "a b c d"));
  EXPECT_FALSE(policy.breakTie("a b c d", "a b c d e"));
  // Equal texts do not win, so a repeated transcript causes no replacement.
  EXPECT_FALSE(policy.breakTie("a b c d", "a b c d"));
}

// One decision between a new candidate and the text held so far. There is no field for hints, so
// hits in these rows come from the vocabulary terms alone.
struct ReplaceCase {
  const char* name;
  std::vector<std::string> terms;
  std::string candidate;
  std::string current;
  bool replaces;
};

// An empty current text always gives way. After that the number of hits picks the branch: more
// hits win unless the candidate is 12 or more words shorter; fewer hits need at least 18 more
// words and enough shared words, with a check of quality when the sharing is only partial; equal
// hits go by quality, score and length.
TEST(ClassicAssistPolicyTest, ShouldReplaceBestClassicTextCascade) {
  // Six words and one hit score 11 against 10 for "alpha b c d e", so score and length both favour
  // this text and only its repetition can make it lose.
  const std::string looped = "alpha x x x x x";
  // Count the term itself when changing a length: "anna " + words(9) is 10 words, so against
  // words(21) it is 11 short and still wins. With equal hits a small lead in score is not enough:
  // 40 words score 24 + 5 = 29 and 22 words score 27, and the candidate is refused, whereas 16
  // against 11 wins. Rows with equal scores use texts beyond the cap of 24 words, so that only
  // quality or length is left to decide.
  const std::vector<ReplaceCase> cases = {
      {"empty current, even by an empty candidate", {}, "", "", true},
      {"whitespace is not empty", {}, "", " ", false},
      // More hits
      {"one more term, 11 fewer words", {"anna"}, "anna " + words(9), words(21), true},
      {"one more term, 12 fewer words", {"anna"}, "anna " + words(9), words(22), false},
      // Fewer hits
      {"fewer terms and not much longer", {"anna"}, words(30), "anna " + words(12), false},
      {"fewer terms, 18 more words, nearly the same words", {"anna"}, words(32), "anna " + words(13), true},
      {"fewer terms, 17 more words", {"anna"}, words(31), "anna " + words(13), false},
      // 6 of 15 words shared: an overlap of 0.4.
      {"fewer terms, 18 more words, some shared words, no worse",
       {"anna"},
       words(6) + " " + words(27, "z"),
       "anna " + words(6) + " " + words(8, "y"),
       true},
      {"fewer terms, 18 more words, some shared words, worse quality",
       {"anna"},
       words(6) + " " + words(25, "z") + " w1 w2",
       "anna " + words(6) + " " + words(8, "y"),
       false},
      {"fewer terms, 18 more words, some shared words, quality within 0.05",
       {"anna"},
       words(6) + " " + words(43, "z") + " w1",
       "anna " + words(6) + " " + words(8, "y"),
       true},
      {"fewer terms, 18 more words, few shared words",
       {"anna"},
       words(2) + " " + words(29, "z"),
       "anna " + words(9),
       false},
      // No hits on either side
      {"both capped: the longer wins", {}, words(40), words(30), true},
      {"both capped: the shorter loses", {}, words(30), words(40), false},
      {"higher score", {}, words(25), words(20), true},
      {"lower score", {}, words(20), words(30), false},
      // Equal hits
      {"much worse quality, not much longer", {"alpha"}, looped, "alpha b c d e", false},
      {"worse quality by more than 0.08", {"alpha"}, "alpha " + words(12) + " w1", "alpha " + words(9), false},
      {"much worse quality, but 19 more words and a higher score",
       {"alpha"},
       "alpha " + alternating(22),
       "alpha " + words(3),
       true},
      {"18 more words but a score only 2 higher", {"alpha"}, "alpha " + words(39), "alpha " + words(21), false},
      {"equal scores, better quality",
       {"alpha"},
       "alpha " + words(25),
       "alpha " + words(20) + " w1 w2 w3 w4 w5 w6",
       true},
      {"equal scores, close quality, shorter", {"alpha"}, "alpha " + words(25), "alpha " + words(26), false},
      {"equal hits, higher score", {"alpha"}, "alpha " + words(10), "alpha " + words(5), true},
      {"equal hits, lower score", {"alpha"}, "alpha " + words(5), "alpha " + words(10), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policyWith(c.terms).shouldReplaceBestClassicText(c.candidate, c.current), c.replaces) << c.name;
}

TEST(ClassicAssistPolicyTest, SessionHintsCountAsHits) {
  // The candidate has 4 words against 10. With the hint counted it has one hit more and is only 6
  // words shorter, so it wins; with a count of one there is no hit on either side and the lower
  // score loses.
  const ClassicAssistPolicy policy = policyWith({}, {{"zorp", 2}});
  EXPECT_TRUE(policy.shouldReplaceBestClassicText("zorp " + words(3), words(10)));
  const ClassicAssistPolicy notYet = policyWith({}, {{"zorp", 1}});
  EXPECT_FALSE(notYet.shouldReplaceBestClassicText("zorp " + words(3), words(10)));
}

// Each word of the classic text adds one to its candidate tally. Without support from the live
// text, the third sighting gives it a count of 1 and the fourth a count of 2, from which it scores
// as a hint. A word that is in the live text too gets 2 at once. Counts of 2 or more are left
// alone, as the row that stays at 5 shows.
TEST(ClassicAssistPolicyTest, UpdateSessionHints) {
  using Counts = ClassicAssistPolicy::HintCounts;
  struct Case {
    const char* name;
    Counts counts;
    // Sightings so far, kept apart from the counts: this tally goes on rising after a word has
    // become a hint.
    Counts candidates;
    ClassicAssistPolicy::HintWords classic;
    ClassicAssistPolicy::HintWords current;
    Counts expectedCounts;
    Counts expectedCandidates;
  };
  const std::vector<Case> cases = {
      {"no classic hints: unchanged", {{"a", 1}}, {{"a", 3}}, {}, {"a"}, {{"a", 1}}, {{"a", 3}}},
      {"first sighting, also live: a hint at once", {}, {}, {"zorp"}, {"zorp"}, {{"zorp", 2}}, {{"zorp", 1}}},
      {"first and second sightings only count candidates", {}, {{"zorp", 1}}, {"zorp"}, {}, {}, {{"zorp", 2}}},
      {"third sighting: count 1", {}, {{"zorp", 2}}, {"zorp"}, {}, {{"zorp", 1}}, {{"zorp", 3}}},
      {"fourth sighting: a hint", {{"zorp", 1}}, {{"zorp", 3}}, {"zorp"}, {}, {{"zorp", 2}}, {{"zorp", 4}}},
      {"a hint stays as it is", {{"zorp", 5}}, {{"zorp", 9}}, {"zorp"}, {"zorp"}, {{"zorp", 5}}, {{"zorp", 10}}},
      {"live text promotes a count of one",
       {{"zorp", 1}},
       {{"zorp", 3}},
       {"zorp"},
       {"zorp"},
       {{"zorp", 2}},
       {{"zorp", 4}}},
      {"live-only words are not counted", {}, {}, {"a"}, {"b"}, {}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    // The new maps come back in the result and the ones passed in are not changed, so a caller has
    // to store both for the next round.
    const auto updated = ClassicAssistPolicy::updateSessionHints(c.counts, c.candidates, c.classic, c.current);
    EXPECT_EQ(updated.counts, c.expectedCounts) << c.name;
    EXPECT_EQ(updated.candidates, c.expectedCandidates) << c.name;
  }
}

}  // namespace
}  // namespace vk
