/*
 * Checks how vocabulary terms and profile terms become a custom language model. Static functions
 * pick and weigh the terms and hash what identifies a model; prepare then has the builder export a
 * file and prepare it, after which the state is ready and configuration answers for that locale.
 * The simulated builder records each call and answers when simulated time moves, so tests can hold
 * a request in flight with advance or finish everything with settle. A request whose hash is ready
 * is skipped, one equal to the request in flight joins it, and a different one supersedes it,
 * while the superseded request's completion is still called.
 */
#include "textprocessing/CustomLanguageModelManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "support/LogCapture.h"
#include "platform/Sha256.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimLanguageModelBuilder.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {
namespace {

using ::testing::ElementsAre;
using Kind = CustomLanguageModelManager::State::Kind;
using Source = VocabularyTerm::Source;

// Without further arguments this is a typed-in term never used, which weighs 75. The use count
// comes before the source in VocabularyTerm but after it here.
VocabularyTerm term(std::string text, Source source = Source::manual, int64_t uses = 0,
                    std::map<std::string, int64_t> appUsage = {}) {
  return VocabularyTerm{std::move(text), uses, std::nullopt, source, std::move(appUsage)};
}

// The two lists share no term, so a request for one is a different model from the other. With no
// use in a target application Kubernetes weighs 75 and Grafana 10 + 50 = 60.
const std::vector<VocabularyTerm> kubernetes = {term("Kubernetes"), term("Grafana", Source::learned, 2)};
const std::vector<VocabularyTerm> rust = {term("Rustacean"), term("Tokio", Source::learned, 1)};

class CustomLanguageModelManagerTest : public ::testing::Test {
 protected:
  // Starts a preparation and counts its completion in `finished[name]`.
  void prepare(const std::string& name, const std::vector<VocabularyTerm>& terms,
               std::optional<std::string> bundleID = std::nullopt, std::vector<std::string> profile = {},
               std::string locale = "en_US") {
    finished[name];  // present with 0 until it completes
    manager->prepare(terms, bundleID, profile, locale, [this, name] { ++finished[name]; });
  }
  // Runs every answer of the builder, however late.
  void settle() {
    // An answer may start the next stage, which schedules another answer; stepping until nothing
    // is left covers those too.
    while (desktop.time->step()) {
    }
  }
  std::filesystem::path exportedFile(size_t i) const { return builder->exports.at(i).file; }

  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  std::shared_ptr<sim::SimLanguageModelBuilder> builder = std::make_shared<sim::SimLanguageModelBuilder>(desktop.time);
  std::filesystem::path modelDir = CustomLanguageModelManager::defaultModelDir(*desktop.folders);
  std::shared_ptr<CustomLanguageModelManager> manager =
      std::make_shared<CustomLanguageModelManager>(builder, modelDir);
  std::map<std::string, int> finished;
};

TEST(CustomLanguageModelContentTest, PhraseCountsWeighUseTargetAndSource) {
  struct Case {
    const char* name;
    VocabularyTerm term;
    std::optional<std::string> bundleID;
    int64_t expected;
  };
  // The sum is 5 per use, held between 0 and 150, then 100 if the term was used in the target
  // application or 50 if not, then 25 for a typed-in term. Forty uses would give 200 and are held
  // at 150. INT64_MAX uses also give 150, so the multiplication must not overflow, and -7 uses
  // count as 0. An entry for the target with count 0 is no use there.
  const Case cases[] = {
      {"manual, 40 uses in the target", term("A", Source::manual, 40, {{"com.t", 40}}), "com.t", 150 + 100 + 25},
      {"learned, 2 uses elsewhere", term("B", Source::learned, 2, {{"com.other", 2}}), "com.t", 10 + 50},
      {"learned, never used", term("C", Source::learned), "com.t", 50},
      {"manual, no target given", term("D", Source::manual, 30, {{"com.t", 3}}), std::nullopt, 150 + 50 + 25},
      {"a zero count for the target", term("E", Source::learned, 1, {{"com.t", 0}}), "com.t", 5 + 50},
      {"count from a damaged file", term("F", Source::learned, INT64_MAX), std::nullopt, 150 + 50},
      {"negative count", term("G", Source::manual, -7), std::nullopt, 0 + 50 + 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CustomLanguageModelManager::phraseCounts({c.term}, c.bundleID, {}),
                ElementsAre(PhraseCount{c.term.text, c.expected}));
  }
  EXPECT_THAT(CustomLanguageModelManager::phraseCounts({term("X"), term("Y", Source::learned)}, std::nullopt,
                                                       {"Zed", "Alpha"}),
              ElementsAre(PhraseCount{"X", 75}, PhraseCount{"Y", 50}, PhraseCount{"Zed", 100},
                          PhraseCount{"Alpha", 100}));
}

TEST(CustomLanguageModelContentTest, HashCoversLocaleBundleAndSortedTexts) {
  // Spells out the hashed text. Sorting is by character code, so capitals come first; duplicates
  // stay; profile terms are sorted apart from the vocabulary and carry a prefix. Uses and source
  // are left out.
  const std::string expected = sha256Hex("locale:en-us\nbundle:nil\nApple\nZebra\nbanana\nbanana\nprofile:Beta\nprofile:alpha");
  EXPECT_EQ(CustomLanguageModelManager::vocabularyHash(
                {term("banana"), term("Zebra", Source::learned, 9), term("Apple"), term("banana")}, {"alpha", "Beta"},
                std::nullopt, "en_US"),
            expected);

  const auto base = CustomLanguageModelManager::vocabularyHash(kubernetes, {"Helm"}, "com.t", "en_US");
  struct Case {
    const char* name;
    std::string hash;
    bool same;
  };
  // A changed hash means a new model is built. The first two rows may not cause that: term order,
  // use counts and the spelling of a locale make no difference. Moving Helm from the profile to
  // the vocabulary does, through the prefix.
  const Case cases[] = {
      {"other order and usage", CustomLanguageModelManager::vocabularyHash(
                                    {term("Grafana", Source::manual, 99, {{"com.t", 5}}), term("Kubernetes")}, {"Helm"},
                                    "com.t", "en_US"),
       true},
      {"same locale, other spelling", CustomLanguageModelManager::vocabularyHash(kubernetes, {"Helm"}, "com.t", "EN-us"),
       true},
      {"other application", CustomLanguageModelManager::vocabularyHash(kubernetes, {"Helm"}, "com.u", "en_US"), false},
      {"no application", CustomLanguageModelManager::vocabularyHash(kubernetes, {"Helm"}, std::nullopt, "en_US"), false},
      {"other locale", CustomLanguageModelManager::vocabularyHash(kubernetes, {"Helm"}, "com.t", "en_GB"), false},
      {"profile term as vocabulary", CustomLanguageModelManager::vocabularyHash(
                                         {term("Kubernetes"), term("Grafana"), term("Helm")}, {}, "com.t", "en_US"),
       false},
      {"letter case", CustomLanguageModelManager::vocabularyHash({term("kubernetes"), term("Grafana")}, {"Helm"},
                                                                 "com.t", "en_US"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash == base, c.same);
  }
}

TEST(CustomLanguageModelContentTest, ModelsAreBuiltFromTheHighestRankedTermsUpToTheLimit) {
  const WallTime day = WallTime{} + std::chrono::hours(24 * 20000);
  auto used = [&](VocabularyTerm t, int days) {
    t.lastUsed = day + std::chrono::hours(24 * days);
    return t;
  };
  auto texts = [](const CustomLanguageModelManager::ModelTerms& m) {
    std::vector<std::string> out;
    for (const auto& t : m.terms) out.push_back(t.text);
    for (const auto& t : m.profileTerms) out.push_back("profile:" + t);
    return out;
  };
  // Weights: A 50, B 75, C 60, D 75, E 150 (used in the target), F 75.
  const std::vector<VocabularyTerm> terms = {term("A", Source::learned),
                                             used(term("B"), 1),
                                             term("C", Source::learned, 2),
                                             used(term("D"), 5),
                                             term("E", Source::learned, 0, {{"com.t", 1}}),
                                             term("F")};
  struct Case {
    const char* name;
    std::vector<std::string> profile;
    size_t limit;
    std::vector<std::string> expected;
  };
  // Profile terms take their places first, then typed-in terms, then learned ones; within a group
  // weight decides, then the latest use. With a limit of 3 and no profile, B, D and F at 75
  // displace E at 150 because E is learned. With a limit of 2, D (day 5) and B (day 1) beat F,
  // which has no last use, and the result returns to stored order. With P and Q in 3 places one is
  // left, for D.
  const Case cases[] = {
      {"everything fits", {"P"}, 7, {"A", "B", "C", "D", "E", "F", "profile:P"}},
      {"the terms the user typed in before learned ones of more weight", {}, 3, {"B", "D", "F"}},
      {"of equal weight the latest use; kept in stored order", {}, 2, {"B", "D"}},
      {"then learned terms by weight", {}, 5, {"B", "C", "D", "E", "F"}},
      {"profile terms come first", {"P", "Q"}, 3, {"D", "profile:P", "profile:Q"}},
      {"profile terms alone fill it", {"P", "Q", "R"}, 2, {"profile:P", "profile:Q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(CustomLanguageModelManager::modelTerms(terms, "com.t", c.profile, c.limit)), c.expected);
  }
}

// Learned terms used far more than the few the user typed in and never said
// yet: the bound leaves out learned ones, never the user's.
TEST_F(CustomLanguageModelManagerTest, TheTermsTheUserTypedInAreInTheModelOfALongVocabulary) {
  std::vector<VocabularyTerm> terms;
  // Each learned term weighs 50 + 50 = 100 against 75 for the two typed in, so ranking by weight
  // alone would fill the model with learned ones.
  for (size_t i = 0; i < 3 * CustomLanguageModelManager::maxModelTerms; ++i)
    terms.push_back(term("learned" + std::to_string(i), Source::learned, 10));
  terms.push_back(term("Grafana"));
  terms.push_back(term("Kubernetes"));

  prepare("long", terms);
  ASSERT_EQ(builder->exports.size(), 1u);
  const auto& phrases = builder->exports[0].phrases;
  ASSERT_EQ(phrases.size(), CustomLanguageModelManager::maxModelTerms);
  // The best of the learned ones, then the user's, in the vocabulary's order.
  EXPECT_EQ(phrases.front().phrase, "learned0");
  // The two typed-in terms leave 998 of the 1000 places. Among learned terms of equal weight the
  // earlier stored ones win, learned0 to learned997.
  EXPECT_EQ(phrases[phrases.size() - 3].phrase, "learned997");
  EXPECT_EQ(phrases[phrases.size() - 2].phrase, "Grafana");
  EXPECT_EQ(phrases.back().phrase, "Kubernetes");
  EXPECT_TRUE(logs.contains("CLM: building from the 1000 highest-ranked of 3002 terms"));
}

TEST(CustomLanguageModelContentTest, LocaleIdentifiersAreNormalised) {
  // The hash and configuration compare this form, so en_US and EN-us name the same model.
  EXPECT_EQ(normalizedLocaleIdentifier("en_US"), "en-us");
  EXPECT_EQ(normalizedLocaleIdentifier("zh_Hant_TW"), "zh-hant-tw");
  EXPECT_EQ(normalizedLocaleIdentifier("de-DE"), "de-de");
}

TEST_F(CustomLanguageModelManagerTest, PreparesExportsThenBecomesReadyForItsLocale) {
  // Different delays make both stages visible: the export answers at 1 s, the preparation at 3 s.
  builder->exportSeconds = 1;
  builder->prepareSeconds = 2;
  prepare("first", kubernetes, "com.t", {"Helm"});
  EXPECT_EQ(manager->state().kind, Kind::preparing);
  ASSERT_EQ(builder->exports.size(), 1u);
  const auto& call = builder->exports[0];
  EXPECT_THAT(call.phrases, ElementsAre(PhraseCount{"Kubernetes", 75}, PhraseCount{"Grafana", 60},
                                        PhraseCount{"Helm", 100}));
  // The builder receives the locale as the caller spelled it; the state below holds the normalised
  // form.
  EXPECT_EQ(call.locale, "en_US");
  EXPECT_EQ(call.identifier, "com.vantrelkesto.vocabulary");
  EXPECT_EQ(call.version, "1.0");
  EXPECT_EQ(call.file.parent_path(), desktop.folders->applicationSupport() / "CustomLanguageModel");
  EXPECT_TRUE(std::filesystem::is_directory(call.file.parent_path()));

  // The export's answer starts the preparation with the same file. The manager is still preparing,
  // and the caller hears nothing until the second stage ends.
  desktop.time->advance(1);
  ASSERT_EQ(builder->prepares.size(), 1u);
  EXPECT_EQ(builder->prepares[0].file, call.file);
  EXPECT_EQ(builder->prepares[0].clientIdentifier, "com.vantrelkesto.VantrelKesto");
  EXPECT_EQ(manager->state().kind, Kind::preparing);
  EXPECT_EQ(finished["first"], 0);

  desktop.time->advance(2);
  EXPECT_EQ(manager->state(), (CustomLanguageModelManager::State{Kind::ready, {call.file}, "en-us", {}}));
  EXPECT_EQ(finished["first"], 1);
  EXPECT_EQ(manager->configuration("en_US"), LanguageModelConfiguration{call.file});
  EXPECT_EQ(manager->configuration("en-us"), LanguageModelConfiguration{call.file});
  EXPECT_EQ(manager->configuration("de_DE"), std::nullopt);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"CLM: preparing model for 3 terms...",
                                                    "CLM: exported model to " + call.file.string(),
                                                    "CLM: model ready for locale en-us"}));
}

TEST_F(CustomLanguageModelManagerTest, SkipsWhatIsAlreadyReady) {
  prepare("first", kubernetes, "com.t");
  settle();
  ASSERT_EQ(manager->state().kind, Kind::ready);
  logs.clear();

  // Other use counts would change the phrase counts, but they are not part of the hash, so the
  // model is kept as it is.
  auto usedMore = kubernetes;
  usedMore[0].usageCount = 12;
  usedMore[1].appUsage["com.t"] = 4;
  prepare("usage only", usedMore, "com.t");
  EXPECT_EQ(finished["usage only"], 1) << "returns at once";
  EXPECT_THAT(logs.lines(), ElementsAre("CLM: vocabulary unchanged, skipping rebuild"));
  EXPECT_EQ(builder->exports.size(), 1u);

  struct Case {
    const char* name;
    std::optional<std::string> bundleID;
    const char* locale;
  };
  // The rows build on each other: the second keeps com.u from the first, so the locale is the one
  // thing that changed.
  const Case rebuilds[] = {{"other application", "com.u", "en_US"}, {"other locale", "com.u", "en_GB"}};
  for (const auto& c : rebuilds) {
    SCOPED_TRACE(c.name);
    const size_t before = builder->exports.size();
    prepare(c.name, kubernetes, c.bundleID, {}, c.locale);
    settle();
    EXPECT_EQ(builder->exports.size(), before + 1);
    EXPECT_EQ(manager->state().localeIdentifier, normalizedLocaleIdentifier(c.locale));
  }
}

TEST_F(CustomLanguageModelManagerTest, IdenticalRequestsJoinThePreparationInFlight) {
  // With a delay the first request is still exporting when the second arrives; both completions
  // then hang on one export and one preparation.
  builder->exportSeconds = 1;
  prepare("first", kubernetes, "com.t");
  prepare("second", kubernetes, "com.t");
  EXPECT_TRUE(logs.contains("CLM: preparation already in flight, awaiting existing task"));
  EXPECT_EQ(finished["second"], 0) << "waits for the running preparation";
  settle();
  EXPECT_EQ(builder->exports.size(), 1u);
  EXPECT_EQ(builder->prepares.size(), 1u);
  EXPECT_EQ(finished["first"], 1);
  EXPECT_EQ(finished["second"], 1);
}

TEST_F(CustomLanguageModelManagerTest, FailuresAreKeptAndTheNextCallTriesAgain) {
  // A ready model comes first, so the cases also show that a failure takes its configuration away.
  prepare("ready", kubernetes);
  settle();

  struct Case {
    const char* name;
    std::optional<LanguageModelError> exportError, prepareError;
    size_t prepareCalls;  // made by this case
  };
  const Case cases[] = {
      {"export fails", LanguageModelError{"disk full"}, std::nullopt, 0},
      {"preparation fails", std::nullopt, LanguageModelError{"model rejected"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    builder->exportError = c.exportError;
    builder->prepareError = c.prepareError;
    const size_t preparesBefore = builder->prepares.size();
    // Both cases ask for the same vocabulary; the second must start afresh although the first
    // failed with it.
    prepare(c.name, rust);
    settle();
    const LanguageModelError error = c.exportError ? *c.exportError : *c.prepareError;
    EXPECT_EQ(manager->state(), (CustomLanguageModelManager::State{Kind::failed, {}, {}, error}));
    EXPECT_EQ(builder->prepares.size(), preparesBefore + c.prepareCalls);
    EXPECT_TRUE(logs.contains("CLM: preparation failed: " + error.description));
    EXPECT_EQ(finished[c.name], 1);
    EXPECT_EQ(manager->configuration("en_US"), std::nullopt);
  }

  // Neither the failed vocabulary nor the one ready before counts as ready now.
  builder->exportError.reset();
  builder->prepareError.reset();
  const size_t exportsBefore = builder->exports.size();
  prepare("old again", kubernetes);
  settle();
  prepare("failed again", rust);
  settle();
  EXPECT_EQ(builder->exports.size(), exportsBefore + 2);
  EXPECT_EQ(manager->state().kind, Kind::ready);
}

TEST_F(CustomLanguageModelManagerTest, OnlyTheNewestOfOverlappingPreparationsSetsTheState) {
  struct Case {
    const char* name;
    double olderSeconds, newerSeconds;
    std::optional<LanguageModelError> olderError;
  };
  const Case cases[] = {
      {"older finishes last", 5, 1, std::nullopt},
      {"older finishes first", 1, 5, std::nullopt},
      {"older fails last", 5, 1, LanguageModelError{"late failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a builder and manager of its own, so no ready or failed model of another case
    // changes what it does. They share the clock, which lets settle run their answers too.
    auto localBuilder = std::make_shared<sim::SimLanguageModelBuilder>(desktop.time);
    auto localManager = std::make_shared<CustomLanguageModelManager>(localBuilder, modelDir);
    int olderDone = 0, newerDone = 0;
    // Delay and error are set anew before each request and must hold for that request's export, so
    // in the first case the older one keeps its 5 s while the newer takes 1 s.
    localBuilder->exportSeconds = c.olderSeconds;
    localBuilder->exportError = c.olderError;
    localManager->prepare(kubernetes, std::nullopt, {}, "en_US", [&] { ++olderDone; });
    localBuilder->exportSeconds = c.newerSeconds;
    localBuilder->exportError.reset();
    localManager->prepare(rust, std::nullopt, {}, "en_US", [&] { ++newerDone; });

    ASSERT_EQ(localBuilder->exports.size(), 2u);
    const auto olderFile = localBuilder->exports[0].file;
    const auto newerFile = localBuilder->exports[1].file;
    EXPECT_NE(olderFile, newerFile) << "each vocabulary exports to its own file";

    settle();
    EXPECT_EQ(olderDone, 1);
    EXPECT_EQ(newerDone, 1);
    EXPECT_EQ(localManager->state(), (CustomLanguageModelManager::State{Kind::ready, {newerFile}, "en-us", {}}));
    EXPECT_EQ(localBuilder->prepares.size(), 1u) << "a superseded export goes no further";
    // The newest vocabulary is what counts as ready.
    localManager->prepare(rust, std::nullopt, {}, "en_US");
    EXPECT_EQ(localBuilder->exports.size(), 2u);
  }
  // The logger is global, so lines of the local managers land in the fixture's capture.
  EXPECT_TRUE(logs.contains("CLM: dropping the result of a superseded preparation"));
}

TEST_F(CustomLanguageModelManagerTest, RemovingEveryTermDropsTheModel) {
  prepare("ready", kubernetes, "com.t");
  settle();
  ASSERT_EQ(manager->state().kind, Kind::ready);
  const auto readyFile = exportedFile(0);
  std::ofstream(readyFile) << "model";  // the sim builder writes nothing itself
  logs.clear();

  // Beyond skipping the build, an empty request resets the state, forgets the hash and deletes the
  // file, so the old terms are no longer offered.
  prepare("empty", {}, "com.t", {});
  EXPECT_EQ(finished["empty"], 1);
  EXPECT_THAT(logs.lines(), ElementsAre("CLM: no terms, skipping"));
  EXPECT_EQ(manager->state(), CustomLanguageModelManager::State{});
  EXPECT_EQ(manager->configuration("en_US"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(readyFile));
  EXPECT_EQ(builder->exports.size(), 1u) << "nothing exported for no terms";

  // The same vocabulary coming back is prepared again.
  prepare("back", kubernetes, "com.t");
  EXPECT_EQ(builder->exports.size(), 2u);
}

TEST_F(CustomLanguageModelManagerTest, RemovingEveryTermWinsOverAPreparationInFlight) {
  builder->exportSeconds = 1;
  prepare("running", kubernetes);
  // The empty request comes while the export is pending. Its idle state must survive the late
  // answer, which still calls the completion of the dropped request.
  prepare("empty", {});
  EXPECT_EQ(manager->state().kind, Kind::idle);
  settle();
  EXPECT_EQ(manager->state().kind, Kind::idle);
  EXPECT_EQ(finished["running"], 1);

  // A request like the dropped one starts afresh instead of joining it.
  const size_t exports = builder->exports.size();
  prepare("again", kubernetes);
  settle();
  EXPECT_EQ(builder->exports.size(), exports + 1) << "exported again";
  EXPECT_EQ(finished["again"], 1);
  EXPECT_EQ(manager->state().kind, Kind::ready);
}

TEST_F(CustomLanguageModelManagerTest, ProfileTermsAloneAreEnough) {
  // Emptiness is judged over both lists: no vocabulary but one profile term still builds a model.
  prepare("profile", {}, "com.t", {"Helm"});
  settle();
  EXPECT_EQ(manager->state().kind, Kind::ready);
  EXPECT_THAT(builder->exports.at(0).phrases, ElementsAre(PhraseCount{"Helm", 100}));
}

TEST_F(CustomLanguageModelManagerTest, ModelFilesOfEarlierVocabulariesAreRemovedOnceANewOneIsReady) {
  std::filesystem::create_directories(modelDir);
  // A name without a hash and one with a hash are both model files to remove; notes.txt shares
  // only the folder and must stay.
  const auto legacy = modelDir / "custom_model.bin";
  const auto earlier = modelDir / "custom_model-0123456789abcdef.bin";
  const auto unrelated = modelDir / "notes.txt";
  for (const auto& path : {legacy, earlier, unrelated}) std::ofstream(path) << "x";

  builder->exportSeconds = 1;
  prepare("first", kubernetes);
  // The simulated builder writes no file, so one is put at the exported path while the export is
  // pending; otherwise the last check could not show that the clean-up spares the new model.
  std::ofstream(exportedFile(0)) << "model";
  settle();
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_TRUE(std::filesystem::exists(exportedFile(0)));
}

TEST_F(CustomLanguageModelManagerTest, AManagerReleasedMidwayChangesNothingAndStillAnswers) {
  builder->exportSeconds = 1;
  prepare("orphaned", kubernetes);
  // The builder lives on and still answers. That answer must find out that the manager is gone,
  // call the completion, and not go on to the preparation stage.
  manager.reset();
  settle();
  EXPECT_EQ(finished["orphaned"], 1);
  EXPECT_TRUE(builder->prepares.empty());
}

// A legacy list of 4.5 million words (50 MB), as users grew them by hand: the
// store keeps every term, the model takes only the best of them.
TEST_F(CustomLanguageModelManagerTest, AHugeLegacyVocabularyIsModelledFromItsBestTermsOnly) {
  // One entry with its comma is 11 characters, so the list comes to about 49.5 million; 12 each is
  // reserved to avoid regrowing the string.
  constexpr size_t words = 4'500'000;
  std::string list = "[";
  list.reserve(words * 12);
  char entry[32];
  for (size_t n = 0; n < words; ++n)
    list.append(entry, static_cast<size_t>(std::snprintf(entry, sizeof entry, "%s\"w%07zu\"", n ? "," : "", n)));
  list += ']';
  ASSERT_GE(list.size(), 49'000'000u);  // some 50 MB
  std::vector<VocabularyTerm> terms = VocabularyStore::decodeLegacyList(list);
  list = {};
  ASSERT_EQ(terms.size(), words);
  // A few the user has used since: they rank first.
  terms[4'000'000].usageCount = 3;
  // One use in the target lifts word 17 from 75 to 125, and three uses lift word 4000000 to 15 +
  // 50 + 25 = 90. The rest stay at 75, tie, and are taken from the front of the list.
  terms[17].appUsage["com.t"] = 1;

  prepare("huge", terms, "com.t");
  ASSERT_EQ(builder->exports.size(), 1u);
  const auto& phrases = builder->exports[0].phrases;
  ASSERT_EQ(phrases.size(), CustomLanguageModelManager::maxModelTerms);
  // The best two, then the first of the list, all in the list's order.
  EXPECT_EQ(phrases[0], (PhraseCount{"w0000000", 75}));
  EXPECT_EQ(phrases[17], (PhraseCount{"w0000017", 125}));
  // With 1000 places, words 0 to 998 fill all but the last, word 17 among them, so the last but
  // one is w0000998 and w4000000 closes the list.
  std::snprintf(entry, sizeof entry, "w%07zu", phrases.size() - 2);
  EXPECT_EQ(phrases[phrases.size() - 2].phrase, entry);
  EXPECT_EQ(phrases.back(), (PhraseCount{"w4000000", 90}));
  const std::string limit = std::to_string(CustomLanguageModelManager::maxModelTerms);
  EXPECT_TRUE(logs.contains("CLM: building from the " + limit + " highest-ranked of 4500000 terms"));
  EXPECT_TRUE(logs.contains("CLM: preparing model for " + limit + " terms..."));
  settle();
  EXPECT_EQ(manager->state().kind, Kind::ready);
  EXPECT_EQ(finished["huge"], 1);
  EXPECT_EQ(terms.size(), words) << "nothing taken from the vocabulary";
}

}  // namespace
}  // namespace vk
