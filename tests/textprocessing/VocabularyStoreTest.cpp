/*
 * Tests how the vocabulary store ranks and counts terms, learns new ones, takes over edited lists,
 * and loads, migrates and saves its files. The fixture gives a store a folder, a write queue and a
 * clock under the test's control; a change goes into memory at once and reaches the file later,
 * through flush() or letSavesRun(). A second store made on the same folder shows what was really
 * written. Scoring, ranking and encoding are checked without the fixture, on lists built with
 * term() and times built with ago().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {
namespace {

using testing::storeTestNow;
using Source = VocabularyTerm::Source;
using Strings = std::vector<std::string>;

// Counts back from storeTestNow(), the time the scores are worked out against, so a test can place
// a last use exactly on a limit. A negative argument gives a time in the future.
WallTime ago(double seconds) {
  return storeTestNow() - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// The defaults describe a term just entered by hand: no uses, no last use, no application. Tests
// compare stored terms with term(text) to show that they carry no statistics.
VocabularyTerm term(std::string text, int64_t usage = 0, std::optional<WallTime> lastUsed = std::nullopt,
                    Source source = Source::manual, std::map<std::string, int64_t> appUsage = {}) {
  return VocabularyTerm{std::move(text), usage, lastUsed, source, std::move(appUsage)};
}

class VocabularyStoreTest : public testing::StoreTest {
 protected:
  // Stores made in one test share the folder, the queue and the clock, so another call stands for
  // a restart and reads what was saved.
  VocabularyStore makeStore() { return VocabularyStore(folder(), queue, desktop.time); }
  // Counts finished writes, so a change still waiting to be saved is not in it; callers flush or
  // let the saves run first.
  int writes(const VocabularyStore& store) { return queue->completedWriteCount(store.persistKey()); }
};

TEST_F(VocabularyStoreTest, SavingTheSameListsAgainKeepsTheFileAsItWas) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = makeStore();
  // These are the two terms of the golden file, in its order. Their statistics must survive the
  // replacement, or the file would no longer match byte for byte.
  store.replaceTerms({"Vantrel Kesto"}, {"Kubernetes"});
  store.flush();
  EXPECT_EQ(readFile("vocabulary_v2.json"), golden("vocabulary_v2.json"));
}

// A use adds 6 up to 180, a use in the given application 15 up to 120, a manual source 40 and a
// learned one 20. A last use adds 35 within a day, 20 within seven days, 10 within thirty and
// nothing after that; an age exactly on a limit belongs to the older band. The highest score is
// 180 + 120 + 40 + 35 = 375.
TEST(VocabularyScoreTest, AddsUsageApplicationSourceAndRecency) {
  const std::string mail = "com.apple.mail";
  // Six times this count does not fit in int64_t, so the caps have to take hold before a
  // multiplication could overflow.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    VocabularyTerm term;
    std::optional<std::string> bundleID;
    int64_t score;
  } cases[] = {
      {"used once an hour ago", term("a", 1, ago(3600)), mail, 6 + 40 + 35},
      {"three uses, all in the application", term("a", 3, ago(3600), Source::manual, {{mail, 3}}), mail,
       18 + 45 + 40 + 35},
      {"the same term elsewhere", term("a", 3, ago(3600), Source::manual, {{mail, 3}}), "org.gnome.Terminal",
       18 + 40 + 35},
      {"the same term without an application", term("a", 3, ago(3600), Source::manual, {{mail, 3}}), std::nullopt,
       18 + 40 + 35},
      {"a learned term never used", term("a", 0, std::nullopt, Source::learned), mail, 20},
      {"a last use in the future", term("a", 0, ago(-3600)), mail, 40 + 35},
      {"exactly one day old", term("a", 0, ago(86'400)), mail, 40 + 20},
      {"just under seven days", term("a", 0, ago(604'799)), mail, 40 + 20},
      {"exactly seven days old", term("a", 0, ago(604'800)), mail, 40 + 10},
      {"exactly thirty days old", term("a", 0, ago(2'592'000)), mail, 40},
      {"usage capped at 180", term("a", 31), mail, 180 + 40},
      {"a count no one reaches", term("a", huge, std::nullopt, Source::manual, {{mail, huge}}), mail, 180 + 120 + 40},
      {"application capped at 120", term("a", 0, std::nullopt, Source::manual, {{mail, 9}}), mail, 120 + 40},
      {"an application count of 0", term("a", 0, std::nullopt, Source::manual, {{mail, 0}}), mail, 40},
      {"the highest score", term("a", 30, ago(1), Source::manual, {{mail, 8}}), mail, 375},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyStore::usageScore(c.term, c.bundleID, storeTestNow()), c.score);
  }
}

// The tie cases are built to reach the next rule. "recent" scores 40 + 10 and "used" 5 * 6 + 20,
// both 50, so the number of uses decides. "earlier" and "later" both score 75, and "never" and
// "old" both 40, so the last use decides.
TEST(VocabularyRankingTest, OrdersByScoreThenUsageThenLastUseThenPosition) {
  const std::string mail = "com.apple.mail";
  // The application cases turn on the count for mail: there "mailed" scores 12 + 30 + 40 = 82
  // against 64 for "often", elsewhere it scores 52 and falls behind.
  struct Case {
    const char* name;
    std::vector<VocabularyTerm> terms;
    std::optional<std::string> bundleID;
    int limit;
    Strings expected;
  } cases[] = {
      {"limit 0", {term("a")}, mail, 0, {}},
      {"negative limit", {term("a")}, mail, -1, {}},
      {"no terms", {}, mail, 100, {}},
      {"score first: a used learned term before an unused manual one",
       {term("manual"), term("learned", 5, std::nullopt, Source::learned)}, mail, 100, {"learned", "manual"}},
      {"application counts lift a term in its application",
       {term("often", 4), term("mailed", 2, std::nullopt, Source::manual, {{mail, 2}})}, mail, 100,
       {"mailed", "often"}},
      {"but not elsewhere",
       {term("often", 4), term("mailed", 2, std::nullopt, Source::manual, {{mail, 2}})}, "org.gnome.Terminal", 100,
       {"often", "mailed"}},
      {"equal score: more uses first",
       {term("recent", 0, ago(10 * 86'400)), term("used", 5, std::nullopt, Source::learned)}, mail, 100,
       {"used", "recent"}},
      {"equal score and uses: the later last use first", {term("earlier", 0, ago(7200)), term("later", 0, ago(3600))},
       mail, 100, {"later", "earlier"}},
      {"a never used term ranks after an old use", {term("never"), term("old", 0, ago(40 * 86'400))}, mail, 100,
       {"old", "never"}},
      {"full tie: stored order", {term("first"), term("second"), term("third")}, mail, 100,
       {"first", "second", "third"}},
      {"the limit cuts the list", {term("first"), term("second"), term("third")}, mail, 2, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyStore::rankedTerms(c.terms, c.bundleID, c.limit, storeTestNow()), c.expected);
  }
}

TEST_F(VocabularyStoreTest, TopTermsRankAtTheClocksTime) {
  auto store = makeStore();
  store.replaceTerms({"older"}, {});
  store.recordUsage("older", std::nullopt);
  // Two days on, "older" scores 6 + 40 + 20 = 66 and the term used now 6 + 40 + 35 = 81. Listing
  // "older" again in the next replacement keeps its earlier use.
  desktop.time->advance(2 * 86'400);
  store.replaceTerms({"older", "newer"}, {});
  store.recordUsage("newer", std::nullopt);
  // Both used once; "newer" is within a day, "older" two days back.
  EXPECT_EQ(store.topTerms(std::nullopt, 100), (Strings{"newer", "older"}));
}

TEST_F(VocabularyStoreTest, UsageIsCountedPerTermAndApplication) {
  struct Use {
    std::string text;
    std::optional<std::string> bundleID;
  };
  struct Case {
    const char* name;
    std::vector<Use> uses;
    // A term missing from this map is expected to have no uses, and then no last use either.
    std::map<std::string, int64_t> usage;                              // term → usageCount
    std::map<std::string, std::map<std::string, int64_t>> appUsage;  // term → appUsage
    bool written;
  } cases[] = {
      {"case-insensitive", {{"the kesto build", "com.apple.mail"}}, {{"Kesto", 1}}, {{"Kesto", {{"com.apple.mail", 1}}}},
       true},
      {"inside a longer word", {{"two GPUs", std::nullopt}}, {{"GPU", 1}}, {}, true},
      {"by case folding", {{"STRASSE", std::nullopt}}, {{"Straße", 1}}, {}, true},
      {"with decomposed accents", {{"un CAFE\u0301", std::nullopt}}, {{"Café", 1}}, {}, true},
      {"at the very end of the text", {{"kest kesto", std::nullopt}}, {{"Kesto", 1}}, {}, true},
      {"every term that occurs", {{"kesto on the gpu", std::nullopt}}, {{"Kesto", 1}, {"GPU", 1}}, {}, true},
      {"once per dictation however often it occurs", {{"kesto kesto", std::nullopt}}, {{"Kesto", 1}}, {}, true},
      {"per application",
       {{"kesto", "com.apple.mail"}, {"kesto", "org.gnome.Terminal"}, {"kesto", "com.apple.mail"}},
       {{"Kesto", 3}},
       {{"Kesto", {{"com.apple.mail", 2}, {"org.gnome.Terminal", 1}}}},
       true},
      {"no term occurs", {{"nothing to see", "com.apple.mail"}}, {}, {}, false},
      {"an empty text", {{"", "com.apple.mail"}}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = makeStore();
    store.replaceTerms({}, {});  // forget the statistics of the case before
    store.replaceTerms({"Kesto", "GPU", "Straße", "Café"}, {});
    // Flushed before the writes are counted and the subscription is made, so the replacements
    // above show neither in the writes nor in the changes of this case.
    store.flush();
    const int before = writes(store);
    int changes = 0;
    Subscription subscription = store.changeSubject().subscribe([&](const auto&) { ++changes; });
    for (const auto& use : c.uses) store.recordUsage(use.text, use.bundleID);

    for (const auto& t : store.vocabularyTerms()) {
      auto usage = c.usage.find(t.text);
      auto apps = c.appUsage.find(t.text);
      EXPECT_EQ(t.usageCount, usage == c.usage.end() ? 0 : usage->second) << t.text;
      const auto noUses = std::map<std::string, int64_t>();
      EXPECT_EQ(t.appUsage, apps == c.appUsage.end() ? noUses : apps->second) << t.text;
      EXPECT_EQ(t.lastUsed, usage == c.usage.end() ? std::nullopt : std::optional<WallTime>(storeTestNow())) << t.text;
    }
    letSavesRun();
    EXPECT_EQ(writes(store) - before, c.written ? 1 : 0);
    // A use is saved but not announced: subscribers hear of learned and replaced terms, not of
    // counts that moved.
    EXPECT_EQ(changes, 0);
    // The uses of the next case must fall on storeTestNow() again, the time lastUsed is compared
    // with above.
    desktop.time->setWallTime(storeTestNow());
  }
}

TEST_F(VocabularyStoreTest, EachRepeatOfALegacyEntryCountsButAnEmptyOneNever) {
  writeFile("vocabulary.json", R"(["", "Kesto", "GPU", "kesto"])");
  auto store = makeStore();
  // An empty entry is contained in any text, so it must be kept from counting. The spellings
  // "Kesto" and "kesto" are separate records here, and the one text counts for both.
  store.recordUsage("Kesto", std::nullopt);
  std::vector<int64_t> usage;
  for (const auto& t : store.vocabularyTerms()) usage.push_back(t.usageCount);
  EXPECT_EQ(usage, (std::vector<int64_t>{0, 1, 0, 1}));
}

// The custom language model ranks the terms on another thread while
// dictations go on changing them.
TEST_F(VocabularyStoreTest, ASnapshotStaysAsItWasWhileTheStoreChanges) {
  // The long list comes in through a legacy file because replaceTerms stops at 500 terms.
  std::string legacy = "[";
  for (int i = 0; i < 2000; ++i) legacy += (i ? ",\"term" : "\"term") + std::to_string(i) + "\"";
  writeFile("vocabulary.json", legacy + "]");
  auto store = makeStore();
  const std::vector<VocabularyTerm> before = store.vocabularyTerms();

  auto snapshot = store.termsSnapshot();
  std::atomic<bool> started{false};
  int64_t usage = 0;
  // The reader holds its own reference to the snapshot, so the list it walks stays alive whatever
  // the store does. It reports that it is running before the changes below begin, so that reading
  // and changing can overlap.
  std::thread reader([&, snapshot] {
    started = true;
    for (int round = 0; round < 50; ++round)
      for (const auto& t : *snapshot) usage += t.usageCount + static_cast<int64_t>(t.text.size());
  });
  while (!started) std::this_thread::yield();
  store.recordUsage("term7 and term1999", "org.example.editor");
  store.replaceTerms({"Kesto"}, {});
  reader.join();
  EXPECT_EQ(*snapshot, before);
  EXPECT_EQ(store.terms(), Strings{"Kesto"});
  // With the reader joined and this reference dropped, the test holds no snapshot any more; that
  // is what lets the next change happen in place.
  snapshot.reset();
  letSavesRun();  // a save reads a snapshot too

  // Without a reader a change is made in place: a long list is never copied
  // for it, nor for its save.
  const VocabularyTerm* terms = store.vocabularyTerms().data();
  store.recordUsage("kesto", std::nullopt);
  EXPECT_EQ(store.vocabularyTerms().data(), terms);
  EXPECT_EQ(store.vocabularyTerms()[0].usageCount, 1);
  letSavesRun();
  const VocabularyStore reread(folder(), queue, desktop.time);
  ASSERT_EQ(reread.terms(), Strings{"Kesto"});
  EXPECT_EQ(reread.vocabularyTerms()[0].usageCount, 1) << "the save wrote the change";
}

// A candidate loses whitespace and punctuation at both ends, must then have at least three
// characters as a reader counts them, and must not be known already under another case. "ab."
// comes down to two characters. An e with a combining accent counts as one, so two of them are too
// short and three are enough.
TEST_F(VocabularyStoreTest, LearningTrimsAndRejectsShortOrKnownWords) {
  struct Case {
    const char* candidate;
    std::optional<std::string> learned;
  } cases[] = {
      {"  \u201cKubernetes.\u201d\n", "Kubernetes"},
      {"#hashtag#", "hashtag"},
      {"C++", "C++"},  // "+" is a symbol, not punctuation
      {"e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301"},
      {"ab.", std::nullopt},
      {"e\u0301e\u0301", std::nullopt},  // two characters, four scalars
      {"\u2014!?", std::nullopt},
      {"", std::nullopt},
      {"KESTO", std::nullopt},  // stored as "kesto"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto store = makeStore();
    // The list is set anew for each case, so a word learned in the case before is neither known
    // nor expected.
    store.replaceTerms({"kesto"}, {});
    EXPECT_EQ(store.learnTerm(c.candidate, std::nullopt), c.learned.has_value());
    Strings expected{"kesto"};
    if (c.learned) expected.push_back(*c.learned);
    EXPECT_EQ(store.terms(), expected);
  }
}

TEST_F(VocabularyStoreTest, ALearnedTermIsSavedAnnouncedAndLogged) {
  auto store = makeStore();
  int changes = 0;
  Subscription subscription = store.changeSubject().subscribe([&](const auto&) { ++changes; });

  EXPECT_TRUE(store.learnTerm("Kubernetes", "org.gnome.Terminal"));
  EXPECT_TRUE(store.learnTerm("Vantrel", std::nullopt));

  // Learning counts as the first use: one use, at the present time, in the application if one was
  // given.
  EXPECT_EQ(store.vocabularyTerms()[0],
            term("Kubernetes", 1, storeTestNow(), Source::learned, {{"org.gnome.Terminal", 1}}));
  EXPECT_EQ(store.vocabularyTerms()[1], term("Vantrel", 1, storeTestNow(), Source::learned));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(store.lowercasedSet().count("kubernetes"), 1u);
  EXPECT_TRUE(logs.contains("VocabularyStore: learned term 'Kubernetes' (app: org.gnome.Terminal)"));
  EXPECT_TRUE(logs.contains("VocabularyStore: learned term 'Vantrel' (app: nil)"));
  store.flush();
  EXPECT_EQ(makeStore().vocabularyTerms(), store.vocabularyTerms());
}

TEST_F(VocabularyStoreTest, AFullVocabularyLearnsNothing) {
  auto store = makeStore();
  Strings manual;
  // Fills the vocabulary to its limit of 500 terms. The flush and the cleared log that follow keep
  // the traces of this step out of what is checked for the rejected word.
  for (int n = 0; n < 500; ++n) manual.push_back("term" + std::to_string(n));
  store.replaceTerms(manual, {});
  store.flush();
  const int before = writes(store);
  logs.clear();
  int changes = 0;
  Subscription subscription = store.changeSubject().subscribe([&](const auto&) { ++changes; });

  EXPECT_FALSE(store.learnTerm("Kubernetes", std::nullopt));
  letSavesRun();
  EXPECT_EQ(store.terms().size(), 500u);
  EXPECT_EQ(writes(store), before);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(logs.lines().empty());
}

// The manual list is taken first, so a word in both keeps its manual spelling and source: "Bar"
// stays and "bar" is dropped. Even a replacement that leaves no terms is announced, once.
TEST_F(VocabularyStoreTest, ReplacementCleansBothListsManualFirst) {
  struct Case {
    const char* name;
    Strings manual, learned;
    std::vector<std::pair<std::string, Source>> expected;
  } cases[] = {
      {"trimmed, first spelling wins, a word in both lists is manual",
       {"Foo", " foo ", "Bar"},
       {"bar", "Baz"},
       {{"Foo", Source::manual}, {"Bar", Source::manual}, {"Baz", Source::learned}}},
      {"empty entries dropped", {"", "  ", "\n"}, {"\t"}, {}},
      {"punctuation is kept", {"\u201cquoted\u201d."}, {}, {{"\u201cquoted\u201d.", Source::manual}}},
      {"only learned", {}, {"Kesto"}, {{"Kesto", Source::learned}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = makeStore();
    int changes = 0;
    Subscription subscription = store.changeSubject().subscribe([&](const auto&) { ++changes; });
    store.replaceTerms(c.manual, c.learned);
    std::vector<std::pair<std::string, Source>> actual;
    for (const auto& t : store.vocabularyTerms()) actual.emplace_back(t.text, t.source);
    EXPECT_EQ(actual, c.expected);
    EXPECT_EQ(changes, 1);
  }
}

TEST_F(VocabularyStoreTest, ReplacementKeepsTheStoredSpellingAndStatistics) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = makeStore();
  store.replaceTerms({"KUBERNETES"}, {});
  // The spelling and the statistics come from the stored term; the edited list supplies just the
  // source, here manual.
  VocabularyTerm expected = testing::goldenVocabulary()[1];
  expected.source = Source::manual;
  EXPECT_EQ(store.vocabularyTerms(), std::vector<VocabularyTerm>{expected});

  // A term left out loses its statistics.
  store.replaceTerms({}, {});
  store.replaceTerms({"Kubernetes"}, {});
  EXPECT_EQ(store.vocabularyTerms(), std::vector<VocabularyTerm>{term("Kubernetes")});
}

TEST_F(VocabularyStoreTest, ReplacementStopsAtFiveHundredTerms) {
  Strings manual, learned;
  for (int n = 0; n < 400; ++n) manual.push_back("manual" + std::to_string(n));
  for (int n = 0; n < 200; ++n) learned.push_back("learned" + std::to_string(n));
  auto store = makeStore();
  // 400 manual and 200 learned words meet the limit of 500: the manual ones go in first, then the
  // first 100 learned ones, ending with "learned99".
  store.replaceTerms(manual, learned);
  ASSERT_EQ(store.terms().size(), 500u);
  EXPECT_EQ(store.terms()[399], "manual399");
  EXPECT_EQ(store.terms()[499], "learned99");
}

TEST_F(VocabularyStoreTest, TheLegacyListIsMigratedUnchanged) {
  // The migration neither trims nor drops entries: spaces, a duplicate and an empty entry come
  // through, unlike in replaceTerms.
  const std::string legacy = R"(["Kesto","  spaced ","Kesto",""])";
  writeFile("vocabulary.json", legacy);
  auto store = makeStore();
  EXPECT_EQ(store.terms(), (Strings{"Kesto", "  spaced ", "Kesto", ""}));
  for (const auto& t : store.vocabularyTerms()) EXPECT_EQ(t, term(t.text));
  EXPECT_EQ(logs.lines(), Strings{"VocabularyStore: migrated 4 terms from v1 to v2"});
  // The new file appears when the save runs, not at the load; the legacy file keeps its content
  // even then.
  EXPECT_FALSE(fileExists("vocabulary_v2.json"));

  letSavesRun();
  EXPECT_EQ(makeStore().terms(), store.terms());
  EXPECT_EQ(readFile("vocabulary.json"), legacy);
}

TEST_F(VocabularyStoreTest, AnUnreadableV2FileSurvivesTheMigration) {
  const std::string damaged = R"([{"text":"Precious","usageCount":9,"source":"manual"}])";
  writeFile("vocabulary_v2.json", damaged);
  writeFile("vocabulary.json", R"(["Kesto"])");
  auto store = makeStore();
  EXPECT_EQ(store.terms(), Strings{"Kesto"});
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0].rfind("VocabularyStore: v2 load failed: ", 0), 0u);
  EXPECT_EQ(logs.lines()[1], "VocabularyStore: migrated 1 terms from v1 to v2");

  letSavesRun();
  // The save of the migrated list takes over the name of the unreadable file, so the old content
  // must be found under another name, byte for byte.
  auto aside = keptAside("vocabulary_v2.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), damaged);
  EXPECT_EQ(makeStore().terms(), Strings{"Kesto"});
}

// A migrated list is written by a faster encoder than later saves; both must
// give the same bytes, or the file changes under the user at the next save.
TEST(VocabularyEncodingTest, TheListEncoderWritesWhatTheFormatWrites) {
  // Some literals below are split in two because a hex escape takes in as many hex digits as
  // follow: without the split, the e after "\x9f" and the b of "byte" would be read as part of the
  // escape.
  struct Case {
    const char* name;
    std::vector<VocabularyTerm> terms;
  } cases[] = {
      {"no terms", {}},
      {"a migrated list", {term("Kesto"), term(""), term("  spaced ")}},
      {"quotes, backslashes and control characters",
       {term("say \"hi\""), term("back\\slash"), term("tab\tnew\nline\x01\x1f"), term("del\x7f")}},
      {"non-ASCII text", {term("Stra\xc3\x9f" "e"), term("\xf0\x9f\x8e\x89")}},
      {"invalid UTF-8", {term("bad\xff" "byte"), term("\xc3")}},
      {"statistics", {term("Kubernetes", 7, storeTestNow(), Source::learned, {{"com.apple.mail", 3}, {"b\"q", -2}}),
                      term("huge", std::numeric_limits<int64_t>::max(), std::nullopt, Source::manual,
                           {{"", std::numeric_limits<int64_t>::min()}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VocabularyStore::encodeTerms(c.terms), encodeRecords(c.terms, VocabularyStore::format().encode));
  }
}

TEST_F(VocabularyStoreTest, AReadableV2FileWinsOverTheLegacyList) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  writeFile("vocabulary.json", R"(["Legacy"])");
  EXPECT_EQ(makeStore().terms(), (Strings{"Vantrel Kesto", "Kubernetes"}));
}

TEST_F(VocabularyStoreTest, AnUnreadableLegacyListLeavesTheVocabularyEmpty) {
  // One entry that is not text makes the whole list unreadable: "Kesto" is not taken over either,
  // and no new file is written from the empty result.
  writeFile("vocabulary.json", R"(["Kesto", 7])");
  auto store = makeStore();
  EXPECT_TRUE(store.terms().empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("VocabularyStore: v1 load failed: ", 0), 0u);
  letSavesRun();
  EXPECT_FALSE(fileExists("vocabulary_v2.json"));
}

TEST_F(VocabularyStoreTest, LoadingAgainReplacesTheTermsInMemory) {
  auto store = makeStore();
  store.replaceTerms({"Kesto"}, {});
  // The flush leaves no save waiting that could write over the file placed next.
  store.flush();
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  store.load();
  EXPECT_EQ(store.vocabularyTerms(), testing::goldenVocabulary());
  EXPECT_EQ(store.lowercasedSet().count("kesto"), 0u);
  EXPECT_EQ(store.lowercasedSet().count("kubernetes"), 1u);
}

// The engine chosen at start-up loads the vocabulary again right after the
// store is made: files that did not change are not read again.
TEST_F(VocabularyStoreTest, LoadingUnchangedFilesAgainReadsNothing) {
  struct Case {
    const char* name;
    std::string current, legacy;
    std::string loadedLine;
  } cases[] = {
      {"the current file", golden("vocabulary_v2.json"), "", "VocabularyStore: loaded 2 terms (v2)"},
      {"the legacy list before its migration is written", "", R"(["Kesto"])",
       "VocabularyStore: migrated 1 terms from v1 to v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder() / "vocabulary_v2.json");
    std::filesystem::remove(folder() / "vocabulary.json");
    if (!c.current.empty()) writeFile("vocabulary_v2.json", c.current);
    if (!c.legacy.empty()) writeFile("vocabulary.json", c.legacy);
    logs.clear();
    auto store = makeStore();
    const auto terms = store.vocabularyTerms();
    // Making the store has loaded the files already. A second read would add a second log line,
    // which the single expected line rules out.
    store.load();
    EXPECT_EQ(store.vocabularyTerms(), terms);
    EXPECT_EQ(logs.lines(), Strings{c.loadedLine});
    // Finishes a migration's waiting save here, so that it cannot write into the folder while the
    // next case uses it.
    store.flush();
  }
}

TEST_F(VocabularyStoreTest, LoadingAfterAChangeReadsTheFileAgain) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = makeStore();
  // The change in memory makes the store differ from the file, so the load must read although the
  // file itself is unchanged, unlike in the test above. The learned word is lost with it.
  ASSERT_TRUE(store.learnTerm("Zebra", std::nullopt));
  // The save of the change is still waiting: the file holds the old terms.
  store.load();
  EXPECT_EQ(store.vocabularyTerms(), testing::goldenVocabulary());
  EXPECT_EQ(store.lowercasedSet().count("zebra"), 0u);
}

// What is worked out from the terms (the ranking a model is built from) is
// worked out again only when terms came or went, not when their counts moved.
TEST_F(VocabularyStoreTest, TheTermsRevisionMovesWhenTermsComeOrGoAndOnlyThen) {
  writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
  auto store = makeStore();
  // The steps run in order on one store, so a step starts from what the ones before left. The
  // candidate "ab" is refused for its length, which leaves the list and the revision as they were.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool moves;
  } steps[] = {
      {"a usage of a term", [&] { store.recordUsage("we run kubernetes", std::nullopt); }, false},
      {"a learned term", [&] { store.learnTerm("Zebra", std::nullopt); }, true},
      {"a rejected candidate", [&] { store.learnTerm("ab", std::nullopt); }, false},
      {"the editor's lists", [&] { store.replaceTerms({"Kesto"}, {}); }, true},
      {"a load of the changed file", [&] {
         // Without the flush, the waiting save of the replaced list could land on top of the file
         // written here.
         store.flush();
         writeFile("vocabulary_v2.json", golden("vocabulary_v2.json"));
         store.load();
       }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = store.termsRevision();
    step.change();
    EXPECT_EQ(store.termsRevision() != before, step.moves);
  }
}

TEST_F(VocabularyStoreTest, TheLaterOfTwoSpellingsIsCanonical) {
  writeFile("vocabulary.json", R"(["Kesto","KESTO"])");
  auto store = makeStore();
  EXPECT_EQ(store.lowercasedSet().size(), 1u);
  // Both spellings share one key when lower-cased, and the later entry takes it over. In
  // replaceTerms the first spelling wins instead.
  EXPECT_EQ(store.lowercasedToCanonical().at("kesto"), "KESTO");
}

}  // namespace
}  // namespace vk
