/*
 * Checks the guards that decide whether a rewritten or proofread text stays close enough to its
 * input to be used. The first tests pass literal texts to the rewrite and proofread guards and
 * look only at the yes or no that comes back; the next ones check the word sets and the
 * numbered-list rule on their own. The fixture tests at the end run acceptUnprotectedCandidate,
 * which returns the cleaned text or nothing, and compare what it logs.
 */
#include "finalization/DriftGuards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace vk::proofreading {
namespace {

using ::testing::ElementsAre;

// Ten distinct content words, so every change moves the measures by a tenth.
const std::string kTen = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";

// The three flags are nested in each row: a candidate that passes light also passes balanced, and
// one that passes balanced also passes heavy.
struct LevelCase {
  const char* name;
  std::string candidate;
  bool light, balanced, heavy;
};

TEST(DriftGuardsTest, RewriteGuardLevels) {
  // Dropping words leaves 0.9, 0.8, 0.7 and 0.6 of the input, and light, balanced and heavy stop
  // accepting after 0.9, 0.8 and 0.7. Growth is judged more strictly than loss: light takes nine
  // words for ten but not eleven, and four added words (1.4) fail even heavy. Swapped words keep
  // the length at 1.0, so those rows can fail only on the words shared.
  const LevelCase cases[] = {
      {"unchanged", kTen, true, true, true},
      {"one word dropped", "alpha bravo charlie delta echo foxtrot golf hotel india", true, true, true},
      {"two words dropped", "alpha bravo charlie delta echo foxtrot golf hotel", false, true, true},
      {"three words dropped", "alpha bravo charlie delta echo foxtrot golf", false, false, true},
      {"four words dropped", "alpha bravo charlie delta echo foxtrot", false, false, false},
      {"one word added (length 1.1)", kTen + " kilo", false, true, true},
      {"two words swapped for new ones", "alpha bravo charlie delta echo foxtrot golf hotel xray yankee", false, true,
       true},
      {"three words swapped for new ones", "alpha bravo charlie delta echo foxtrot golf xray yankee zulu", false,
       false, true},
      {"a long padding", kTen + " one two three four", false, false, false},
      {"empty candidate", "", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passesRewriteDriftGuard(kTen, c.candidate, RewriteStyle::light, false), c.light) << c.name;
    EXPECT_EQ(passesRewriteDriftGuard(kTen, c.candidate, RewriteStyle::balanced, false), c.balanced) << c.name;
    EXPECT_EQ(passesRewriteDriftGuard(kTen, c.candidate, RewriteStyle::heavy, false), c.heavy) << c.name;
  }
}

TEST(DriftGuardsTest, RewriteGuardEdges) {
  // No content words: only emptiness and numbers are tested.
  EXPECT_TRUE(passesRewriteDriftGuard("it is to be", "to be it is it is to be so", RewriteStyle::light, true));
  // An input without a single word is refused even at the loosest level, unlike the input of stop
  // words above, which has words but no content words.
  EXPECT_FALSE(passesRewriteDriftGuard("", "anything", RewriteStyle::heavy, false));
  EXPECT_FALSE(passesRewriteDriftGuard("...", "anything", RewriteStyle::heavy, false));

  // Both calls compare the same two texts at the same level, and one changed word in eleven is
  // within light's bounds. The refusal can therefore come only from the last argument, which makes
  // the loss of 2025 count.
  const std::string input = "the quarterly report for 2025 shows strong growth across every region";
  const std::string dropped = "the quarterly report for annual shows strong growth across every region";
  EXPECT_TRUE(passesRewriteDriftGuard(input, dropped, RewriteStyle::light, false));
  EXPECT_FALSE(passesRewriteDriftGuard(input, dropped, RewriteStyle::light, true));
  // Punctuation and case do not count as change.
  EXPECT_TRUE(passesRewriteDriftGuard(input, "The quarterly report for 2025 shows strong growth, across every region.",
                                      RewriteStyle::light, true));
}

TEST(DriftGuardsTest, ProofreadGuard) {
  const std::string input = "i have two cats and three dogs at home today";
  EXPECT_TRUE(passesProofreadDriftGuard(input, "I have two cats, and three dogs at home today.", false, false));
  EXPECT_FALSE(passesProofreadDriftGuard(input, "I have 2 cats and three dogs at home today.", false, false))
      << "a proofread may not bring in numbers";

  // One added stop word on ten words: too long for strict, fine when relaxed.
  const std::string longer = kTen + " the";
  EXPECT_FALSE(passesProofreadDriftGuard(kTen, longer, false, false));
  EXPECT_TRUE(passesProofreadDriftGuard(kTen, longer, false, true));
  // Relaxing the length bound does not help when either side is empty.
  EXPECT_FALSE(passesProofreadDriftGuard(kTen, "", false, true));
  EXPECT_FALSE(passesProofreadDriftGuard("", kTen, false, true));
}

TEST(DriftGuardsTest, ProofreadGuardInListsKeepsNumbersAndContractions) {
  const std::string list = "1. Buy fresh milk today\n2. Call the bank about rent\n3. Walk the dog twice";
  const std::string tidied = "1. Buy fresh milk today.\n2. Call the bank about rent.\n3. Walk the dog twice.";
  // One word is added to thirteen, and it is the contraction itself; the numbers and the other
  // words stay.
  const std::string contraction = "1. Buy fresh milk today\n2. Don't call the bank about rent\n3. Walk the dog twice";
  const std::string lostNumber = "Buy fresh milk today\n2. Call the bank about rent\n3. Walk the dog twice";
  EXPECT_TRUE(passesProofreadDriftGuard(list, tidied, true, false));
  EXPECT_FALSE(passesProofreadDriftGuard(list, contraction, true, false)) << "no new contractions in a list";
  EXPECT_FALSE(passesProofreadDriftGuard(list, lostNumber, true, false)) << "every number of the input has to stay";
}

TEST(DriftGuardsTest, WordSets) {
  // A single digit makes the whole word count, letters included, so 10am and 2nd are kept as they
  // stand and the inner point of 4.5 survives.
  EXPECT_EQ(numericWords("On 3 May at 10am, 2nd try: 4.5 km!"), (std::set<std::string>{"3", "10am", "2nd", "4.5"}));
  EXPECT_EQ(contentWords("The cat is on the big mat, and it's there"),
            (std::set<std::string>{"cat", "big", "mat", "it's"}));
  // The typographic apostrophe is folded to the plain one, so both spellings compare equal.
  // Brackets are trimmed but single quotes are not, which is why a quoted word counts as an
  // apostrophe word.
  EXPECT_EQ(apostropheWords("Don\u2019t stop, (it's) 'quoted' rock-n-roll."),
            (std::set<std::string>{"don't", "it's", "'quoted'"}));
  // The twenty-digit number does not fit in 64 bits; its line is skipped and the reading goes on
  // with the next one. Indented numbers count.
  EXPECT_THAT(numberedLineValues("1. a\n  2. b\n99999999999999999999. c\n10. d"), ElementsAre(1, 2, 10));
}

struct ListCase {
  const char* name;
  std::string input, candidate;
  bool expected;
};

TEST(DriftGuardsTest, PreservesNumberedList) {
  // Numbers are compared by value, so a 2 turned into a 3 is a lost line. Three of four lines are
  // enough and two of four are not, while with two lines a single loss already fails.
  const ListCase cases[] = {
      {"no list in the input", "just text", "anything", true},
      {"one line is no list", "1. only", "nothing", true},
      {"two lines need both", "1. a\n2. b", "1. a\n2. b", true},
      {"two lines, one kept", "1. a\n2. b", "1. a b", false},
      {"two lines, renumbered", "1. a\n2. b", "1. a\n3. b", false},
      {"four lines, three kept", "1. a\n2. b\n3. c\n4. d", "1. a\n2. b\n3. c d", true},
      {"four lines, two kept", "1. a\n2. b\n3. c\n4. d", "1. a\n2. b c d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(preservesNumberedList(c.input, c.candidate), c.expected) << c.name;
}

class UnprotectedCandidateTest : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  const std::string input = "he took the shot from the corner and the crowd at acme went wild after that moment";
  // Maps each placeholder to the word it stands for. A candidate has to hold the words, not the
  // keys.
  const std::map<std::string, std::string> map{{"VKTERM0END", "shot"}, {"VKTERM1END", "acme"}};
};

TEST_F(UnprotectedCandidateTest, AcceptsACleanCandidateThatKeepsTheWords) {
  // The bold marks are gone from the returned text, and Acme counts as acme.
  auto accepted = acceptUnprotectedCandidate(
      "**He** took the shot from the corner, and the crowd at Acme went wild after that moment.", "why", input, false,
      false, map);
  EXPECT_EQ(accepted, "He took the shot from the corner, and the crowd at Acme went wild after that moment.");
  EXPECT_THAT(logs.lines(), ElementsAre("AI transform: accepted unprotected proofread candidate (why)"));
}

TEST_F(UnprotectedCandidateTest, RejectsLostWordsLeftoverPlaceholdersAndDrift) {
  const char* lostOne = "He took the shot from the corner, and the crowd at Acne went wild after that moment.";
  // This placeholder has lost its number and matches no key of the map, yet it is still recognised
  // as a leftover. Both protected words are present, so they are not the reason for the refusal.
  const char* leftover = "He took the shot from the corner, and the crowd at Acme went wild after VKTERMEND moment.";
  const char* drifted = "The crowd went wild.";
  for (const char* candidate : {lostOne, leftover, drifted})
    EXPECT_FALSE(acceptUnprotectedCandidate(candidate, "why", input, false, false, map)) << candidate;
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UnprotectedCandidateTest, ListsNeedHalfTheWordsOrThreeQuartersWithACallerTerm) {
  const std::string list = "1. Take the shot at noon\n2. Call acme about the bomb\n3. Pack the blood kit";
  const std::map<std::string, std::string> words{
      {"VKTERM0END", "shot"}, {"VKTERM1END", "acme"}, {"VKTERM2END", "bomb"}, {"VKTERM3END", "blood"}};
  // Two of four kept.
  const std::string half = "1. Take the shot at noon.\n2. Call Acne about the bowl.\n3. Pack the blood kit.";
  // Shot and blood survive, acme and bomb do not: 2 of 4 meets the half asked of a list but not
  // the three quarters, which would need 3. Outside a list, losing one word of two was already
  // enough for a refusal.
  EXPECT_TRUE(acceptUnprotectedCandidate(half, "why", list, true, false, words));
  EXPECT_FALSE(acceptUnprotectedCandidate(half, "why", list, true, true, words));
  EXPECT_FALSE(acceptUnprotectedCandidate("1. Take the shot at noon. Call acme about the bomb. Pack the blood kit.",
                                          "why", list, true, false, words))
      << "the list lines must survive";
}

}  // namespace
}  // namespace vk::proofreading
