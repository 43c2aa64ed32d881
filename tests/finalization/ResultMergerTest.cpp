/*
 * Runs ResultMerger::merge on a final text, a secondary text and a vocabulary, and checks both the
 * corrected text and the list of replacements. A term found in the secondary text is carried over
 * with the help of its neighbouring words; otherwise look-alikes are searched by spelling, in
 * single words or windows of words. The size of the vocabulary and the source argument decide
 * which look-alikes are left alone. The last tests cover log lines and the helpers for tokens,
 * compact forms, similarity scores and length.
 */
#include "finalization/ResultMerger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "core/Log.h"
#include "platform/sim/SimDesktop.h"

#include <set>

namespace vk {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// MergeResult. Inside the unnamed namespace below it would not be found, and failures would print
// substitutions in a less readable form.
void PrintTo(const MergeResult::Substitution& s, std::ostream* os) {
  *os << "('" << s.original << "' → '" << s.replacement << "')";
}

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Substitution = MergeResult::Substitution;
using Terms = std::vector<std::string>;

struct MergeCase {
  const char* name;
  std::string finalText;
  std::string secondary;
  std::vector<std::string> terms;
  std::string expectedText;
  std::vector<Substitution> expectedSubstitutions;
  // With an empty secondary text, none and recogniser are different situations: no second
  // recogniser took part, or one did and heard nothing. The same texts can merge differently under
  // the two, so rows about the second situation set this field.
  ResultMerger::SecondarySource source = ResultMerger::SecondarySource::none;
};

// Comparing the substitutions as well catches a merge that reaches the right text through the
// wrong replacements. Their order and repeats count, and the original side includes the trailing
// punctuation of the last replaced word, as in "open ai,".
void expectMerges(const std::vector<MergeCase>& cases) {
  for (const auto& c : cases) {
    const MergeResult result = ResultMerger::merge(c.finalText, c.secondary, c.terms, c.source);
    EXPECT_EQ(result.text, c.expectedText) << c.name;
    EXPECT_EQ(result.substitutions, c.expectedSubstitutions) << c.name;
  }
}

TEST(ResultMergerTest, TextIsRebuiltFromTokensOnlyWithAVocabulary) {
  // Tokens are split at spaces and joined again with one space, so outer and doubled spaces
  // disappear while the tab stays inside its token. Without a vocabulary this step is skipped and
  // the text comes back untouched.
  expectMerges({
      {"empty vocabulary returns the text as given", "  we  use open ai ", "we use OpenAI", {}, "  we  use open ai ",
       {}},
      {"no substitution still collapses spaces", "  we  use\tit  ", "", {"Zanzibar"}, "we use\tit", {}},
      {"empty text", "", "", {"Zanzibar"}, "", {}},
  });
}

TEST(ResultMergerTest, AnchoredPassCarriesTermsOverFromTheSecondaryText) {
  // The words around a term in the secondary text mark the span to replace in the final text:
  // "use" and "for" enclose "open ai". In "call now open ai" the right-hand word "now" directly
  // follows "call", so the span between them is empty and nothing is replaced. Each replacement
  // gets its own entry, so two "jon" give two. "Nova Scotia" goes before "Nova", although it is
  // listed second, so the shorter term cannot claim part of its place.
  expectMerges({
      {"both contexts", "we use open ai for this", "we use OpenAI for this", {"OpenAI"}, "we use OpenAI for this",
       {{"open ai", "OpenAI"}}},
      {"trailing punctuation of the last replaced token stays", "we use open ai, for this", "we use OpenAI for this",
       {"OpenAI"}, "we use OpenAI, for this", {{"open ai,", "OpenAI"}}},
      {"left context only", "meet at the cafe rouge.", "meet at the Café Rouge.", {"Café Rouge"},
       "meet at the Café Rouge.", {{"cafe rouge.", "Café Rouge"}}},
      {"right context only", "post gress is down", "Postgres is down", {"Postgres"}, "Postgres is down",
       {{"post gress", "Postgres"}}},
      {"secondary is the term alone", "cube flow", "Kubeflow", {"Kubeflow"}, "Kubeflow", {{"cube flow", "Kubeflow"}}},
      {"term already present in another case", "we use OPENAI for this", "we use OpenAI for this", {"OpenAI"},
       "we use OPENAI for this", {}},
      {"term said twice is carried twice", "ask jon then ask jon again", "ask John then ask John again", {"John"},
       "ask John then ask John again", {{"jon", "John"}, {"jon", "John"}}},
      {"longer terms are placed first", "in noah scotia now", "in Nova Scotia now", {"Nova", "Nova Scotia"},
       "in Nova Scotia now", {{"noah scotia", "Nova Scotia"}}},
      {"right context right at the span start gives up", "call now open ai", "call OpenAI now", {"OpenAI"},
       "call now open ai", {}},
      {"leading punctuation keeps a context word from matching", "(we use open ai for this", "we use OpenAI for this",
       {"OpenAI"}, "(we use OpenAI for this", {{"open ai", "OpenAI"}}},
  });
}

TEST(ResultMergerTest, WholeUtteranceReplacementNeedsAShortSimilarText) {
  // The capture has to exist before the merges run, as the log lines checked below are written
  // during them.
  testing::LogCapture log;
  expectMerges({
      {"similar enough", "cube flow", "Kubeflow", {"Kubeflow"}, "Kubeflow", {{"cube flow", "Kubeflow"}}},
      {"too different", "hello there", "Kubeflow", {"Kubeflow"}, "hello there", {}},
      {"too many tokens", "so the cube flow thing is nice", "Kubeflow", {"Kubeflow"},
       "so the cube flow thing is nice", {}},
  });
  // The 0.86 is the share of common letter pairs without the space: "cubeflow" and "kubeflow" have
  // seven pairs each and share six, so 12/14.
  EXPECT_THAT(log.lines(), Contains("Merge: whole-utterance replace 'cube flow' → 'Kubeflow' (similarity=0.86)"));
  EXPECT_THAT(log.lines(), Contains("Merge: no context match for 'Kubeflow' in primary"));
}

TEST(ResultMergerTest, SingleWordFuzzyMatch) {
  // The secondary text is empty in these rows, so what changes here comes from spelling alone.
  // "AWZ" against "AWS" scores 0.667 by edits but 0.5 by letter pairs, which is why the lower-case
  // "awz" stays. "world" shares four of the five pairs of "Worlde", 8/9, and is still kept as a
  // common word. One copy of a repeated misspelling is mended, the first. Without the rule on
  // words already written, "Kubernetis" could overwrite the "Kubernetes" just placed.
  expectMerges({
      {"misspelling", "deploy to kuberneties today", "", {"Kubernetes"}, "deploy to Kubernetes today",
       {{"kuberneties", "Kubernetes"}}},
      {"acronym-like token is held to the edit score", "store it in AWZ", "", {"AWS"}, "store it in AWS",
       {{"AWZ", "AWS"}}},
      {"the same token in lower case is held to dice", "store it in awz", "", {"AWS"}, "store it in awz", {}},
      {"lone x joins the word before it", "launch on space x tomorrow", "", {"SpaceX"}, "launch on SpaceX tomorrow",
       {{"space x", "SpaceX"}}},
      {"common words are never fuzzy-matched", "hello world", "", {"Worlde"}, "hello world", {}},
      {"earliest of equal matches wins", "kuberneties and kuberneties", "", {"Kubernetes"},
       "Kubernetes and kuberneties", {{"kuberneties", "Kubernetes"}}},
      {"words this merge wrote are not matched again", "run kuberneties now", "", {"Kubernetes", "Kubernetis"},
       "run Kubernetes now", {{"kuberneties", "Kubernetes"}}},
      {"length guard", "the flow is nice", "", {"Kubeflow"}, "the flow is nice", {}},
      {"trailing punctuation stays", "ask kuberneties!", "", {"Kubernetes"}, "ask Kubernetes!",
       {{"kuberneties!", "Kubernetes"}}},
  });
}

TEST(ResultMergerTest, MultiWordFuzzyMatch) {
  // A window may have one token more than the term has words: "git hub actions" joined is the same
  // as "GitHub Actions" joined, a score of 1. A term that is already there in other letter case
  // leaves the text as it was said.
  expectMerges({
      {"two-word window", "we met at the cafe rooge yesterday", "", {"Cafe Rouge"},
       "we met at the Cafe Rouge yesterday", {{"cafe rooge", "Cafe Rouge"}}},
      {"two-word term over three tokens", "push to git hub actions now", "", {"GitHub Actions"},
       "push to GitHub Actions now", {{"git hub actions", "GitHub Actions"}}},
      {"three-word term", "read the new yorke times", "", {"New York Times"}, "read the New York Times",
       {{"new yorke times", "New York Times"}}},
      {"four-word terms are never fuzzy-matched", "open visual studeo code insider", "",
       {"Visual Studio Code Insiders"}, "open visual studeo code insider", {}},
      {"windows of common words only are skipped", "the who", "", {"Tha Who"}, "the who", {}},
      {"already present", "Cafe Rouge tonight", "", {"cafe rouge"}, "Cafe Rouge tonight", {}},
  });
}

// `terms` and as many more that look like no word of a text, `count` in all.
Terms vocabularyOf(Terms terms, size_t count) {
  while (terms.size() < count) terms.push_back("Zqxj" + std::to_string(terms.size()));
  // The fillers are numbered by the size of the list when they are added, so they differ from one
  // another: one term and a count of 3 give that term, Zqxj1 and Zqxj2. A list that already has
  // `count` terms or more comes back unchanged.
  return terms;
}

// The secondary recogniser listens for the user's terms; a word it heard as
// well is what was said, and a large vocabulary of ordinary words would
// otherwise find a look-alike term for almost every word of a dictation.
TEST(ResultMergerTest, AWordTheSecondaryTextHeardTooIsNoMisspellingOfATermOfALongVocabulary) {
  // One above the limit is the smallest vocabulary that counts as long, so these rows test the
  // rule right at its edge.
  const size_t many = ResultMerger::fewTermsAtMost + 1;
  // "married" and "varied" share four letter pairs out of six and five, 8/11 or about 0.73, enough
  // to be replaced when the secondary text has "carried" instead. Heard by both, the word stays,
  // whatever its letter case or position. A window is kept when both its words were heard; one
  // missing word, here "rooge", opens it to correction.
  expectMerges({
      {"both heard it", "had he married a more amiable woman", "had he married a more amiable woman",
       vocabularyOf({"varied"}, many), "had he married a more amiable woman", {}},
      {"only the final text has it", "had he married a more amiable woman", "had he carried a more amiable woman",
       vocabularyOf({"varied"}, many), "had he varied a more amiable woman", {{"married", "varied"}}},
      {"in another letter case and place", "Married he had", "he had married", vocabularyOf({"varied"}, many),
       "Married he had", {}},
      {"a misspelling the secondary text lacks", "deploy to kuberneties today", "deploy to cooper net is today",
       vocabularyOf({"Kubernetes"}, many), "deploy to Kubernetes today", {{"kuberneties", "Kubernetes"}}},
      {"every word of a window heard", "we met at the cafe rooge yesterday", "we met at the cafe rooge yesterday",
       vocabularyOf({"Cafe Rouge"}, many), "we met at the cafe rooge yesterday", {}},
      {"a window with a word the secondary text lacks", "we met at the cafe rooge yesterday",
       "we met at a cafe rogue yesterday", vocabularyOf({"Cafe Rouge"}, many), "we met at the Cafe Rouge yesterday",
       {{"cafe rooge", "Cafe Rouge"}}},
  });
}

// Both recognisers often mishear a name alike: of a few terms, the fuzzy pass
// mends what both texts hold.
TEST(ResultMergerTest, AFewTermsAreLookedForAlsoInWordsBothTextsHold) {
  const size_t few = ResultMerger::fewTermsAtMost;
  // The last two rows have the same texts and term and differ by a single filler, so they fix the
  // limit as inclusive: `few` terms are still corrected, one more is not.
  expectMerges({
      {"one word", "deploy it to kuberneties today", "deploy it to kuberneties today", {"Kubernetes"},
       "deploy it to Kubernetes today", {{"kuberneties", "Kubernetes"}}},
      {"a name of two words", "we met at the cafe rooge yesterday", "we met at the cafe rooge yesterday",
       {"Cafe Rouge"}, "we met at the Cafe Rouge yesterday", {{"cafe rooge", "Cafe Rouge"}}},
      {"a person's name", "please call jon smyth tomorrow", "please call jon smyth tomorrow", {"Jon Smith"},
       "please call Jon Smith tomorrow", {{"jon smyth", "Jon Smith"}}},
      {"as many terms as still count as few", "deploy it to kuberneties today", "deploy it to kuberneties today",
       vocabularyOf({"Kubernetes"}, few), "deploy it to Kubernetes today", {{"kuberneties", "Kubernetes"}}},
      {"one more leaves it alone", "deploy it to kuberneties today", "deploy it to kuberneties today",
       vocabularyOf({"Kubernetes"}, few + 1), "deploy it to kuberneties today", {}},
  });
}

// A correction puts the term over the look-alike words only: never over the
// word after them, and never over a different name or another word that
// both recognisers heard.
TEST(ResultMergerTest, ACorrectionTakesOnlyTheLookAlikeWords) {
  struct Row {
    const char* said;
    const char* term;
    const char* expected;
    const char* replaced;  // nullptr: left alone
  };
  // A window that takes in a following word can still look close. "john smith" shares six pairs
  // with "Jon Smith", 12/15 or 0.8, and "john smith is" still reaches 12/17, about 0.71, so the
  // narrower window has to win or "is" would be lost. Among the rows left alone, "lunch" reaches
  // 0.8 against "Lunchly" and "mary jones" about 0.67 against "Mary Jane", so a fair pair score
  // does not suffice for words like these.
  const Row rows[] = {
      {"i saw john smith at the station", "Jon Smith", "i saw Jon Smith at the station", "john smith"},
      {"john smith is here", "Jon Smith", "Jon Smith is here", "john smith"},
      {"please ask john smith to call me", "Jon Smith", "please ask Jon Smith to call me", "john smith"},
      {"we met at cafe rogue on friday", "Cafe Rouge", "we met at Cafe Rouge on friday", "cafe rogue"},
      {"call de souza at noon", "De Sousa", "call De Sousa at noon", "de souza"},
      {"please call jon smyth tomorrow", "Jon Smith", "please call Jon Smith tomorrow", "jon smyth"},
      {"we met at the cafe rooge yesterday", "Cafe Rouge", "we met at the Cafe Rouge yesterday", "cafe rooge"},
      {"deploy it to kuberneties today", "Kubernetes", "deploy it to Kubernetes today", "kuberneties"},
      {"ask mary jones to send it", "Mary Jane", "ask mary jones to send it", nullptr},
      {"ask the manager", "Anna Manager", "ask the manager", nullptr},
      {"we had lunch at the pub", "Lunn", "we had lunch at the pub", nullptr},
      {"we had lunch at the pub", "Lunchly", "we had lunch at the pub", nullptr},
      {"we deployed it on friday", "Deploi", "we deployed it on friday", nullptr},
  };
  for (const Row& row : rows) {
    std::vector<Substitution> substitutions;
    if (row.replaced) substitutions.push_back({row.replaced, row.term});
    // The two case names below repeat for every row, so the trace is what tells which sentence and
    // term failed.
    SCOPED_TRACE(std::string(row.said) + " / " + row.term);
    // Each sentence is merged twice with the same expectation: once with the secondary text equal
    // to it, once with a second recogniser that returned nothing. The two situations must give the
    // same result for a vocabulary of one term.
    expectMerges({{"both recognisers heard it", row.said, row.said, {row.term}, row.expected, substitutions},
                  {"the second recogniser heard nothing", row.said, "", {row.term}, row.expected, substitutions,
                   ResultMerger::SecondarySource::recogniser}});
  }
  // Where the other recogniser heard something else, the look-alike is
  // still all that is replaced.
  expectMerges({
      {"the word after a look-alike", "i saw john smith at the station", "", {"Jon Smith"},
       "i saw Jon Smith at the station", {{"john smith", "Jon Smith"}}},
      {"the word after a look-alike the other recogniser heard otherwise", "please ask john smith to call me",
       "please ask jan smitty to call me", {"Jon Smith"}, "please ask Jon Smith to call me",
       {{"john smith", "Jon Smith"}}},
      {"a term split into more words", "ping jon smi th now", "", {"Jon Smith"}, "ping Jon Smith now",
       {{"jon smi th", "Jon Smith"}}},
      {"a term split into more words, then a word", "ping jon smi then", "", {"Jon Smith"}, "ping Jon Smith then",
       {{"jon smi", "Jon Smith"}}},
      {"a term split into more words that both heard", "push to git hub actions now", "push to git hub actions now",
       {"GitHub Actions"}, "push to GitHub Actions now", {{"git hub actions", "GitHub Actions"}}},
  });
}

// A second recogniser that heard nothing (the text was decided without it)
// contests no word: a long vocabulary's look-alike of a word is no reason to
// replace it, and of a few terms only a slip-away look-alike is.
TEST(ResultMergerTest, ASecondRecogniserThatHeardNothingContestsNoWord) {
  const size_t few = ResultMerger::fewTermsAtMost;
  const auto recogniser = ResultMerger::SecondarySource::recogniser;
  // Terms that resemble words of the sentence below without being meant by it: "pleasant" and
  // "please", for example, share four letter pairs out of seven and five, 8/12.
  const Terms lookAlikes = {"pleasant", "apply", "grey can", "uncover need", "florida", "mealing"};
  const std::string said = "please deploy grafana on kubernetes before the meeting";
  // The two "kuberneties" rows differ in vocabulary size alone: at the limit the word is mended,
  // one above it is left. The two "Lunchly" rows show the effect of the source. With a silent
  // second recogniser the word stays even beside a few terms; with no second recogniser at all it
  // is replaced even from a long vocabulary, since nothing could have confirmed it.
  expectMerges({
      {"a long vocabulary", said, "", vocabularyOf(lookAlikes, few + 1), said, {}, recogniser},
      {"ten thousand terms", said, "", vocabularyOf(lookAlikes, 10000), said, {}, recogniser},
      {"a misspelling beside a long vocabulary", "deploy it to kuberneties today", "",
       vocabularyOf({"Kubernetes"}, few + 1), "deploy it to kuberneties today", {}, recogniser},
      {"a misspelling beside a few terms", "deploy it to kuberneties today", "", vocabularyOf({"Kubernetes"}, few),
       "deploy it to Kubernetes today", {{"kuberneties", "Kubernetes"}}, recogniser},
      {"an everyday word beside a few terms", "we had lunch at the pub", "", {"Lunchly", "Lunn"},
       "we had lunch at the pub", {}, recogniser},
      // A session of one recogniser has no second one to ask.
      {"no second recogniser", "we had lunch at the pub", "", vocabularyOf({"Lunchly"}, few + 1),
       "we had Lunchly at the pub", {{"lunch", "Lunchly"}}},
  });
}

TEST(ResultMergerTest, FuzzyLogLinesNameTheScore) {
  // One capture spans all five merges, so the list below is in call order. ElementsAre allows no
  // further lines: an added log message in any of these merges fails the test.
  testing::LogCapture log;
  ResultMerger::merge("deploy to kuberneties in AWZ", "", Terms{"Kubernetes", "AWS"});
  ResultMerger::merge("push to git hub actions now", "", Terms{"GitHub Actions"});
  ResultMerger::merge("the flow is nice", "", Terms{"Kubeflow"});
  // Joined, the words around a punctuation-only token make the bigram "th".
  ResultMerger::merge("use git — hub now", "", Terms{"Git Hub"});
  ResultMerger::merge("we met at the café rooge", "", Terms{"Café Rouge"});
  // The scores can be checked by hand. "kuberneties" has ten letter pairs, "kubernetes" nine, and
  // they share eight: 16/19 is 0.842. "café rooge" and "Café Rouge" have eight each once joined
  // and share six: 12/16 is 0.750. The length guard line shows the words in lower case, as they
  // are compared, not as the user wrote them.
  EXPECT_THAT(log.lines(),
              ElementsAre("Merge: fuzzy match 'kuberneties' → 'Kubernetes' (dice=0.842)",
                          "Merge: fuzzy match 'AWZ' → 'AWS' (editSim=0.667)",
                          "Merge: fuzzy multi-word match 'git hub actions' → 'GitHub Actions' (dice=1.000)",
                          "Merge: fuzzy candidate rejected by length guard 'flow' vs 'kubeflow'",
                          "Merge: fuzzy multi-word match 'git — hub' → 'Git Hub' (dice=1.000)",
                          "Merge: fuzzy multi-word match 'café rooge' → 'Café Rouge' (dice=0.750)"));
}

TEST(ResultMergerTest, VeryLongTermsAreMatchedToo) {
  // Two words with well over a hundred different letter pairs between them.
  std::string letters;
  // Puts each letter from a to m before each from n to z, 338 letters in all, of which the term
  // uses the first 180. The seams between the pairs differ as well, so the compact form has 179
  // distinct letter pairs, well above the 128 asserted below.
  for (char x = 'a'; x <= 'm'; ++x)
    for (char y = 'n'; y <= 'z'; ++y) letters += {x, y};
  const std::string term = letters.substr(0, 90) + " " + letters.substr(90, 90);
  std::set<std::string> pairs;
  const std::string compact = ResultMerger::compactForm(term);
  for (size_t i = 0; i + 1 < compact.size(); ++i) pairs.insert(compact.substr(i, 2));
  // Guards the test itself: if the term or compactForm changed so that fewer pairs remained, the
  // merge below would no longer exercise a long term.
  ASSERT_GT(pairs.size(), 128u);

  std::string misheard = term;
  // This letter was an "a" between "r" and "s". The change swaps the pairs "ra" and "as" for "rz"
  // and "zs", so 177 of 179 pairs are still shared and the term must be found.
  misheard[10] = 'z';
  const MergeResult result = ResultMerger::merge("see " + misheard, "", Terms{term});
  EXPECT_EQ(result.text, "see " + term);
  EXPECT_THAT(result.substitutions, ElementsAre(Substitution{misheard, term}));
}

TEST(ResultMergerTest, LengthGuardLineIsVerboseOnly) {
  sim::SimDesktop desktop;
  // LogCapture does record the length guard line, as the fuzzy log test shows, so this test
  // installs a real logger over a simulated desktop and reads what reaches its system log.
  installLogger(std::make_shared<Logger>(LogSwitches{true, false, false}, desktop.systemLog, desktop.time,
                                         desktop.time, desktop.folders->applicationSupport()));
  ResultMerger::merge("the flow is nice", "", Terms{"Kubeflow"});
  // The installed logger outlives this function unless it is removed, while the desktop it was
  // built from is a local object. Taking it off here also keeps later tests from logging through
  // it.
  installLogger(nullptr);
  EXPECT_THAT(desktop.systemLog->entries, IsEmpty());
}

TEST(ResultMergerTest, SimilarityMeasures) {
  struct Case {
    std::string a, b;
    double dice, edit;
  };
  // Dice is twice the shared letter pairs over the sum of both counts: "night" and "nacht" share
  // "ht" out of four each, 2/8. Distinct pairs are counted, so "aaaa" and "aa" both have just "aa"
  // and score 1, while two edits over four letters give 0.5. Equal single letters score 1 although
  // they have no pair. Composed and decomposed accents are equal, and an emoji is one character,
  // not four bytes.
  const std::vector<Case> cases = {
      {"", "", 1.0, 1.0},
      {"a", "", 0.0, 0.0},
      {"a", "a", 1.0, 1.0},
      {"a", "b", 0.0, 0.0},
      {"night", "nacht", 0.25, 0.6},
      {"aaaa", "aa", 1.0, 0.5},
      {"kitten", "sitting", 4.0 / 11, 1.0 - 3.0 / 7},
      {"aws", "awz", 0.5, 1.0 - 1.0 / 3},
      {"e\u0301te\u0301", "\u00E9t\u00E9", 1.0, 1.0},
      {"😀😀x", "😀😀y", 0.5, 2.0 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ResultMerger::diceSimilarity(c.a, c.b), c.dice) << c.a << " / " << c.b;
    EXPECT_DOUBLE_EQ(ResultMerger::editSimilarity(c.a, c.b), c.edit) << c.a << " / " << c.b;
  }
}

TEST(ResultMergerTest, LengthCompatibility) {
  // The allowed gap depends on the length: three characters are too many between 6 and 9 but pass
  // between 10 and 7, and one is too many between 2 and 3. The order of the arguments does not
  // matter for the last two rows' kind of check: the longer text may come first. Three emoji count
  // as three characters against four; counted in bytes they would be twelve.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"", "a", false},        {"abc", "abcd", true},          {"ab", "abc", false},
      {"abc", "abcde", true},  {"abcd", "abcdefg", false},     {"abcdef", "abcdefghi", false},
      {"abcdefghij", "abcdefg", true}, {"😀😀😀", "abcd", true},
  };
  for (const auto& [a, b, expected] : cases)
    EXPECT_EQ(ResultMerger::isLengthCompatible(a, b), expected) << a << " / " << b;
}

TEST(ResultMergerTest, TokensCompactFormsAndOccurrences) {
  using Token = ResultMerger::MergeToken;
  // A token holds the word, its trailing punctuation and the original text. Leading punctuation
  // stays in the word, so "(world)!" gives "(world" and ")!".
  EXPECT_THAT(ResultMerger::tokenize("Hello, (world)!  \"x\" a\tb y.)"),
              ElementsAre(Token{"Hello", ",", "Hello,"}, Token{"(world", ")!", "(world)!"}, Token{"\"x", "\"", "\"x\""},
                          Token{"a\tb", "", "a\tb"}, Token{"y", ".)", "y.)"}));
  EXPECT_EQ(ResultMerger::rebuildText(ResultMerger::tokenize("  a,  b  ")), "a, b");

  // Occurrences are token ranges whose end is exclusive. Letter case and trailing punctuation are
  // ignored, but the third "new" carries its opening bracket and so does not match.
  EXPECT_THAT(ResultMerger::occurrences({"new", "york"}, ResultMerger::tokenize("New York, new york! (new york")),
              ElementsAre(ResultMerger::TermOccurrence{0, 2}, ResultMerger::TermOccurrence{2, 4}));
  // A term without words must match nowhere; otherwise it would fit at each position.
  EXPECT_THAT(ResultMerger::occurrences({}, ResultMerger::tokenize("a b")), IsEmpty());

  // Compact forms drop spaces and punctuation and lower the case, which lets "git hub" equal
  // "GitHub". Accented letters and number signs such as ½ are kept, and a text of punctuation
  // alone becomes empty, which the similarity and length helpers have to cope with.
  EXPECT_EQ(ResultMerger::compactForm("Don't-Stop 2X!"), "dontstop2x");
  EXPECT_EQ(ResultMerger::compactForm("Ça, VA ½"), "çava½");
  EXPECT_EQ(ResultMerger::compactForm("-- !"), "");
}

}  // namespace
}  // namespace vk
