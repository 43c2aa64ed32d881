/*
 * Checks the rules that pick or build one text out of several overlapping readings of the same
 * words. The early tests cover the choice between best, stitched and latest text and the word
 * measures. The middle ones cover the joins, which compare normalized words but put the original
 * spellings into the result. The last ones run the full choices, resolveFinalText and
 * classicFinalText, and the timing lookup. In the tables, words(n, "s") gives the numbered words
 * s1, s2 and so on, so two prefixes share no word.
 */
#include <gtest/gtest.h>

#include "finalization/DualClassicCandidatePolicy.h"
#include "finalization/ControlPhrases.h"
#include "finalization/PolicyTestWords.h"
#include "support/LogCapture.h"

namespace vk {
namespace {

using testwords::repeated;
using testwords::words;

namespace policy = DualClassicCandidatePolicy;

TEST(DualClassicCandidatePolicyTest, ClassicCandidatePrefersAClearlyLongerStitchedText) {
  struct Case {
    const char* name;
    std::string best;
    std::string stitched;
    std::string latest;
    std::string expected;
  };
  // The rows fit a bar of 20 words or ten more than the best text, whichever is greater: 5 and 10
  // words both need 20, and 12 words need 22. The stitched words are all foreign to the best text,
  // so length alone decides. The looping text has 30 words and clears the bar, so only its
  // repetition can stop it. Whichever text is chosen comes back with its outer spaces.
  const std::vector<Case> cases = {
      {"all blank: latest unchanged", " ", "\n", "  ", "  "},
      {"blank best: stitched", "", " stitched text ", "latest", " stitched text "},
      {"blank best and stitched: latest", " ", "", " latest ", " latest "},
      {"blank stitched: best", " best ", "\t", "latest", " best "},
      {"at least 20 words even against a short best", words(5), words(19, "s"), "x", words(5)},
      {"19 words against 10 are not enough", words(10), words(19, "s"), "x", words(10)},
      {"20 words against 10 are", words(10), words(20, "s"), "x", words(20, "s")},
      {"best of 12 needs 22: 21 is not enough", words(12), words(21, "s"), "x", words(12)},
      {"best of 12 needs 22", words(12), words(22, "s"), "x", words(22, "s")},
      {"a looping stitched text never wins", words(5), repeated("again", 30), "x", words(5)},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::classicCandidate(c.best, c.stitched, c.latest), c.expected) << c.name;
}

TEST(DualClassicCandidatePolicyTest, WordMeasures) {
  const WordList abc = {"a", "b", "c"};
  // An empty side gives 0.0, not a division by zero.
  EXPECT_EQ(policy::wordOverlapRatio(abc, {}), 0.0);
  EXPECT_EQ(policy::wordOverlapRatio({}, {}), 0.0);
  // The repeated b counts once, which leaves b and x: one shared word over the smaller set of two.
  EXPECT_DOUBLE_EQ(policy::wordOverlapRatio(abc, {"b", "b", "x"}), 0.5) << "distinct words, smaller set";
  EXPECT_DOUBLE_EQ(policy::wordOverlapRatio({"a", "b", "c", "d"}, {"a", "b"}), 1.0);

  EXPECT_EQ(policy::suffixPrefixOverlap({"one", "two", "three", "four"}, {"three", "four", "five"}), 2u);
  EXPECT_EQ(policy::suffixPrefixOverlap(abc, abc), 3u);
  // The overlap has to be the end of the first list and the start of the second in the same order.
  // "b c" does not match "c b", so only the c remains; in the next check c is shared but does not
  // open the second list, and nothing counts.
  EXPECT_EQ(policy::suffixPrefixOverlap(abc, {"c", "b"}), 1u);
  EXPECT_EQ(policy::suffixPrefixOverlap(abc, {"x", "c"}), 0u);
  EXPECT_EQ(policy::suffixPrefixOverlap(abc, {}), 0u);
}

TEST(DualClassicCandidatePolicyTest, LongestCommonRunReportsTheFirstOfEqualRuns) {
  struct Case {
    const char* name;
    WordList a;
    WordList b;
    std::optional<policy::CommonRun> expected;
  };
  // A run is given as its start in the first list, its start in the second and its length, counted
  // from 0. In the row with equal runs, "a b" starts at 0 and 2 while "c d" starts at 3 and 0; "a
  // b" is reported because it ends first in the first list.
  const std::vector<Case> cases = {
      {"nothing shared", {"a", "b"}, {"c"}, std::nullopt},
      {"empty list", {}, {"a"}, std::nullopt},
      {"single word", {"x", "a"}, {"a", "y"}, policy::CommonRun{1, 0, 1}},
      {"longest wins", {"a", "b", "x", "c", "d", "e"}, {"c", "d", "e", "a", "b"}, policy::CommonRun{3, 0, 3}},
      {"equal runs: first ending in the first list",
       {"a", "b", "x", "c", "d"},
       {"c", "d", "a", "b"},
       policy::CommonRun{0, 2, 2}},
      {"equal runs in the second list: first there", {"a", "b"}, {"a", "b", "x", "a", "b"}, policy::CommonRun{0, 0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::longestCommonRun(c.a, c.b), c.expected) << c.name;
    // The length on its own has no empty state, so no common run shows up as 0.
    EXPECT_EQ(policy::longestCommonRunLength(c.a, c.b), c.expected ? c.expected->length : 0) << c.name;
  }
}

TEST(DualClassicCandidatePolicyTest, RawWordTokensKeepOriginalsOfWordPieces) {
  // The dashes normalize to nothing and give no token, so three pieces become two tokens. Each
  // token carries both forms: one to compare with, one to write out.
  const auto tokens = policy::rawWordTokens("  Hello, -- WORLD!  ");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].original, "Hello,");
  EXPECT_EQ(tokens[0].normalized, "hello");
  EXPECT_EQ(tokens[1].original, "WORLD!");
  EXPECT_EQ(tokens[1].normalized, "world");
}

TEST(DualClassicCandidatePolicyTest, StitchContinuesWhereTheLaterTextRepeatsTheEnd) {
  // Words 5 to 10 of the earlier text open the later one.
  const std::string earlier = "so I think that we should book the flight today and then";
  struct Case {
    const char* name;
    std::string earlier;
    std::string later;
    std::optional<std::string> expected;
  };
  // The bounds grow with the texts. A later text of 21 words needs a run of 7, a third of it, so 6
  // shared words fail and 7 pass. An earlier text of 20 words needs the run to start at index 5, a
  // quarter of it, so index 4 fails there although it is enough for the 12-word text above. On the
  // later side, at most two words may come before the run.
  const std::vector<Case> cases = {
      {"run opens the later text", earlier, "We should book the flight today, maybe tonight.",
       "so I think that We should book the flight today, maybe tonight."},
      {"run may start at the later text's third word", earlier, "okay so we should book the flight today please",
       "so I think that we should book the flight today please"},
      {"not at its fourth", earlier, "okay right so we should book the flight today please", std::nullopt},
      {"a run of five is too short", earlier, "we should book the flight tomorrow instead", std::nullopt},
      {"the later text must go on after the run", earlier, "we should book the flight today", std::nullopt},
      {"the run must not start before the earlier text's fifth word", "I think that we should book the flight",
       "we should book the flight today please", std::nullopt},
      {"long later text: a third of it must be shared", words(10, "e") + " " + words(6, "r"),
       words(6, "r") + " " + words(15, "n"), std::nullopt},
      {"long later text: a run of a third is enough", words(10, "e") + " " + words(7, "r"),
       words(7, "r") + " " + words(14, "n"), words(10, "e") + " " + words(7, "r") + " " + words(14, "n")},
      {"long earlier text: the run starts at a quarter of it", words(4, "e") + " " + words(16, "r"),
       words(16, "r") + " x", std::nullopt},
      {"long earlier text: at a quarter is fine", words(5, "e") + " " + words(15, "r"), words(15, "r") + " x",
       words(5, "e") + " " + words(15, "r") + " x"},
      {"blank earlier", " ", "we should book the flight today please", std::nullopt},
      {"later of punctuation only", earlier, "... --", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::stitch(c.earlier, c.later), c.expected) << c.name;
}

TEST(DualClassicCandidatePolicyTest, WithLaterTailFollowsTheBestTextsLastWords) {
  struct Case {
    const char* name;
    std::string best;
    std::string later;
    std::optional<std::string> expected;
    // Defaults to no terms, so that rows without a vocabulary can leave it out.
    std::vector<std::string> terms = {};
  };
  // The last three words of the best text are looked up in the later one, and what follows them is
  // appended; everything before stays as the best text has it, so Kubernetes survives a later
  // "cooper net is". When the three words occur twice, the distance between positions decides: "we
  // go now" starts at index 4 in the longer best text and at 0 and 7 in the later one, so 7 is
  // nearer and only "home" is added.
  const Case cases[] = {
      {"a revised reading goes on", "said that Kubernetes there might be crudely",
       "said that cooper net is there might be crudely and its power", "said that Kubernetes there might be crudely and its power",
       {"Kubernetes"}},
      // Every word after where the best text ends stays, repeats included.
      {"the place nearest to theirs in the best text counts", "we go now", "we go now and then we go now home",
       "we go now and then we go now home"},
      {"the nearest place may be the later one", "one two three four we go now",
       "we go now one two three four we go now home", "one two three four we go now home"},
      // The later reading heard the last words anew: they give way to its words from the last three it shares.
      {"a revised last word", "said that Kubernetes there might be crude",
       "said that cooper net is there might be crudely and its power",
       "said that Kubernetes there might be crudely and its power", {"Kubernetes"}},
      {"the last two words revised", "there might be crew dee", "there might be crudely and its power",
       "there might be crudely and its power"},
      {"the last word split", "there might be crudely", "there might be crude lee and its power",
       "there might be crude lee and its power"},
      {"the last two words joined", "there might be crude lee", "there might be crudely and more",
       "there might be crudely and more"},
      {"a revised last word and nothing more", "there might be crude", "there might be crudely",
       "there might be crudely"},
      {"a later reading that only lost the last word", "said there might be crude", "said there might be",
       std::nullopt},
      {"punctuation and case do not matter, the later originals are kept", "be crudely.",
       "might Be Crudely and Its power", "be crudely. and Its power"},
      {"nothing after the words", "might be crudely", "there might be crudely", std::nullopt},
      {"the words not in the later text", "might be crudely", "might be crude lee and more", std::nullopt},
      {"only two of the three last words", "might be crudely", "be crudely and more", std::nullopt},
      {"blank texts", " ", "and more words", std::nullopt},
      // A reading that differs further back, or where the user's term stands, is a rival one: the kept one stays.
      {"three last words revised are too many", "there might be crew dee lee", "there might be crudely and its power",
       std::nullopt},
      {"five words given up are far too many", "one two three four five six seven eight nine ten",
       "one two three four five sex seven ate nine ten eleven", std::nullopt},
      {"the user's term is never given up", "deploy it on kubernetes", "deploy it on cooper net is today",
       std::nullopt, {"Kubernetes"}},
      {"nor a word of a term of several", "we met at the cafe rouge", "we met at the cafe rogue and then left",
       std::nullopt, {"Cafe Rouge"}},
      {"a term that is not in the last words does not count", "deploy it on kubernetes",
       "deploy it on cooper net is today", "deploy it on cooper net is today", {"Grafana", "on kubernetes now"}},
  };
  // When the last words differ, one or two of them may be given up. For "there might be crude" the
  // anchor moves back to "there might be", and the later text supplies the rest. Three words given
  // up are refused, and so is any word belonging to a term that stands complete in the best text:
  // rouge is protected by Cafe Rouge, but "on kubernetes now" protects nothing because its last
  // word is missing.
  for (const auto& c : cases) EXPECT_EQ(policy::withLaterTail(c.best, c.later, c.terms), c.expected) << c.name;
}

TEST(DualClassicCandidatePolicyTest, JoinAndMerge) {
  // Both sides are trimmed only when both hold text. If one is blank, the other comes back
  // untouched, spaces included.
  EXPECT_EQ(policy::joinOnNewLine("  one ", " two\n"), "one\ntwo");
  EXPECT_EQ(policy::joinOnNewLine(" ", " two "), " two ");
  EXPECT_EQ(policy::joinOnNewLine(" one ", "\n"), " one ");

  struct Case {
    const char* name;
    std::string first;
    std::string second;
    // How many words at the end of the first text the second one replaces.
    size_t dropping;
    std::string expected;
  };
  // Dropping 2 of "one two three four" leaves "one two", and the second text follows after a
  // space. A count of 0, or one larger than the first text holds, falls back to two lines, so no
  // words are lost. Dropping exactly as many words as there are leaves just the second text. Tabs
  // and line breaks inside the texts become single spaces once words are merged.
  const std::vector<Case> cases = {
      {"tail replaced", "one two three four", "three four five", 2, "one two three four five"},
      {"nothing dropped: two lines", " one two three four ", "three four five ", 0,
       "one two three four\nthree four five"},
      {"all of the first dropped", "one two", "two three", 2, "two three"},
      {"more than the first holds: two lines", "one two", "three", 3, "one two\nthree"},
      {"blank first: the second unchanged", "  ", " three ", 1, " three "},
      {"blank second: the first unchanged", " one ", "", 1, " one "},
      {"words rejoined with single spaces", "one\ttwo\nthree", "three  four", 1, "one two three four"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::mergeReplacingTail(c.first, c.second, c.dropping), c.expected) << c.name;
}

TEST(DualClassicCandidatePolicyTest, ResolveFinalTextCascade) {
  struct Case {
    const char* name;
    std::string latest;
    std::string candidate;
    // The rules named after restarts apply in the rows with 2 or more; 1 still behaves like 0.
    int resets;
    std::string expected;
  };
  // Eight repeats followed by the four words that open the latest text in the rows below. The tail
  // makes a merge possible, so the number of resets alone decides between merging and dropping the
  // candidate.
  const std::string looping = "go go go go go go go go we go now then";
  // The order of the rules matters. With two restarts a much longer candidate normally wins, but
  // not when it ends in the opening of the latest text: "we go now then" is merged instead,
  // because the candidate lacks "home soon". Such a merge needs four shared words, so three fail.
  // Containment holds for 3 words in a candidate of 7 but not for 9 in one of 16, which is more
  // than half. A shared run of five lets a much longer candidate win; with ten for noon the run is
  // four and the latest stays.
  const std::vector<Case> cases = {
      {"blank latest: candidate unchanged", " ", " candidate ", 0, " candidate "},
      {"blank candidate: latest unchanged", " latest text \n", " \t", 0, " latest text \n"},
      {"restarts: a much longer candidate sharing words", "alpha beta gamma delta",
       "alpha beta zeta gamma x1 x2 x3 x4 x5 x6 x7 x8", 2, "alpha beta zeta gamma x1 x2 x3 x4 x5 x6 x7 x8"},
      {"no restarts: the same texts keep the latest", "alpha beta gamma delta",
       "alpha beta zeta gamma x1 x2 x3 x4 x5 x6 x7 x8", 1, "alpha beta gamma delta"},
      {"restarts: no shortcut when the candidate ends where the latest begins", "we go now then home soon",
       words(10, "x") + " we go now then", 2, words(10, "x") + " we go now then home soon"},
      {"restarts: a looping candidate gives way to the latest", "we go now then extra", looping, 2,
       "we go now then extra"},
      {"no restarts: the looping candidate is merged", "we go now then extra", looping, 0,
       "go go go go go go go go we go now then extra"},
      {"restarts: a latest of three words does not beat a looping candidate", "we go now",
       "go go go go go go we go now", 2, "go go go go go go we go now"},
      {"latest contained in a short candidate", "send the report", "please send the report to anna today", 0,
       "please send the report to anna today"},
      {"contained but more than half of a long candidate", "w5 w6 w7 w8 w9 w10 w11 w12 w13", words(16), 0,
       "w5 w6 w7 w8 w9 w10 w11 w12 w13"},
      {"short latest whose words a much longer candidate holds", "send report anna",
       "please send the final report to anna before the meeting starts at noon", 0,
       "please send the final report to anna before the meeting starts at noon"},
      {"finished latest stitched onto an unfinished candidate", "we meet the client at ten and sign the deal.",
       "okay so first then we meet the client at ten maybe", 0,
       "okay so first then we meet the client at ten and sign the deal."},
      {"candidate ending with the whole latest is no merge", "we should book the flight for the trip today.",
       "so we should book the flight for the trip today", 0, "we should book the flight for the trip today."},
      {"candidate ending where the latest begins: merged", "meet the client at ten tomorrow",
       "we should meet the client at", 0, "we should meet the client at ten tomorrow"},
      {"finished candidate, unfinished latest: no merge", "meet the client at ten tomorrow",
       "we should meet the client at.", 0, "meet the client at ten tomorrow"},
      {"overlap of three is too little for a short latest", "client at ten tomorrow morning",
       "we should meet the client at ten", 0, "client at ten tomorrow morning"},
      {"long latest: a third of it overlapping is enough", words(12, "l"), words(3, "c") + " l1 l2 l3 l4", 0,
       words(3, "c") + " " + words(12, "l")},
      {"much longer candidate sharing a run of five", "we meet the client at noon",
       "tomorrow morning after breakfast they meet the client at noon in the big office downtown today", 0,
       "tomorrow morning after breakfast they meet the client at noon in the big office downtown today"},
      {"longer candidate with too short a shared run", "we meet the client at noon",
       "tomorrow morning after breakfast they meet the client at ten in the big office downtown today", 0,
       "we meet the client at noon"},
      {"otherwise the latest", "something else entirely", "nothing in common here", 3, "something else entirely"},
  };
  // Sentence marks decide some merges. A candidate that ends in a full stop is taken as finished,
  // so an unfinished latest text is not appended to it even though four words overlap.
  for (const auto& c : cases)
    EXPECT_EQ(policy::resolveFinalText(c.latest, c.candidate, c.resets), c.expected) << c.name;
}

TEST(DualClassicCandidatePolicyTest, ImmediateClassicFinalAgainstTheAccumulatedCandidate) {
  // The primary has text of its own; the classic side's best and latest text is the candidate.
  const std::string candidate24 = words(24, "c");
  struct Case {
    const char* name;
    std::string candidate;
    std::optional<std::string> immediate;
    std::string expectedClassic;
  };
  // Against 24 words, an immediate final of 10 is too short to matter whatever it says. At 13
  // words the content decides: words already found in the candidate change nothing, new ones
  // replace it. In the last row three words overlap, so "alpha beta" is kept in front of the
  // immediate final.
  const std::vector<Case> cases = {
      {"no immediate final: the candidate", candidate24, std::nullopt, candidate24},
      {"only a control phrase: ignored", candidate24, "clear chat", candidate24},
      {"blank immediate final: ignored", candidate24, "  ", candidate24},
      {"much shorter immediate final: the candidate", candidate24, words(10, "i"), candidate24},
      {"13 words found in the candidate: the candidate", candidate24, words(13, "c"), candidate24},
      {"13 other words: the immediate final", candidate24, words(13, "i"), words(13, "i")},
      {"longer immediate final: the immediate final", words(12, "c"), words(30, "i"), words(30, "i")},
      {"end of the candidate opens the immediate final: joined", "alpha beta gamma delta epsilon",
       "gamma delta epsilon zeta eta", "alpha beta gamma delta epsilon zeta eta"},
  };
  for (const auto& c : cases) {
    // This is only a view of the string in the table row, which outlives the call below.
    const std::optional<std::string_view> immediate = c.immediate;
    EXPECT_EQ(policy::classicFinalText({.best = c.candidate,
                                        .latest = c.candidate,
                                        .immediate = immediate,
                                        .sendPhrase = kDefaultSendPhrase}),
              c.expectedClassic)
        << c.name;
  }
}

TEST(DualClassicCandidatePolicyTest, AControlPhraseImmediateFinalIsIgnoredWithItsLine) {
  // Has to exist before the call, or the line would be written with nothing there to record it.
  testing::LogCapture logs;
  policy::classicFinalText(
      {.latest = "please clear the screen", .immediate = "clear chat", .sendPhrase = kDefaultSendPhrase});
  EXPECT_TRUE(logs.contains("Companion: ignoring immediate classic final candidate (control phrase)"));
}

TEST(DualClassicCandidatePolicyTest, FastFinalizeTiming) {
  struct Case {
    const char* name;
    std::string text;
    bool accuracy;
    policy::FastFinalizeTiming expected;
  };
  // Each mode has three sets of values: the first number is highest for blank text, a little lower
  // for ordinary text and lowest for text that looks complete. Complete means at least five words
  // ending in a sentence mark, or at least nine words with a line break between them. The text is
  // trimmed first, so a space after the question mark does no harm and a line feed at the very end
  // does not count as a second line.
  const std::vector<Case> cases = {
      {"blank, accuracy", " \n", true, {0.58, 0.26, 0.34}},
      {"blank, speed", "", false, {0.40, 0.18, 0.22}},
      {"five words ending a question, speed", "are you coming home tonight?", false, {0.24, 0.12, 0.12}},
      {"a space after the mark still ends the sentence", "are you coming home tonight? ", true, {0.42, 0.20, 0.24}},
      {"four words ending a sentence are too few", "see you at home.", false, {0.36, 0.18, 0.20}},
      {"nine words over two lines", "one two three four five\nsix seven eight nine", false, {0.24, 0.12, 0.12}},
      {"eight words over two lines are too few", "one two three four\nfive six seven eight", true, {0.54, 0.26, 0.32}},
      {"a line feed only at the end is trimmed away", words(9) + "\n", false, {0.36, 0.18, 0.20}},
      {"other text", "hello there", true, {0.54, 0.26, 0.32}},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::fastFinalizeTiming(c.text, c.accuracy), c.expected) << c.name;
}

}  // namespace
}  // namespace vk
