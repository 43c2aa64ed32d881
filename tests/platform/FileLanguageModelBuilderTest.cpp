/*
 * Checks how phrase counts are exported to a JSON file, how preparing that file adds
 * pronunciations for words the decoder's dictionary lacks, and how the result reads back. The
 * fixture's helpers start the builder's work and then run simulated time until idle, so each test
 * looks at a finished file. Prepare works in place on what an export wrote, so the export has to
 * come first. A separate table test covers the pronunciation function alone, whose phones reappear
 * in the prepared files.
 */
#include "platform/linux/FileLanguageModelBuilder.h"

#include <gtest/gtest.h>

#include "platform/FileIO.h"
#include "platform/linux/FlitePronunciations.h"
#include "platform/sim/SimDesktop.h"

namespace vk::linux_backend {
namespace {

class FileLanguageModelBuilderTest : public ::testing::Test {
 protected:
  // Runs the builder's queue and the completion it posts back.
  std::optional<LanguageModelError> exportNow(std::vector<PhraseCount> phrases, const std::filesystem::path& file) {
    // The outer optional says whether the completion ran, the inner one what it reported, with
    // nullopt for success. A single optional could not tell a success from an answer that never
    // came.
    std::optional<std::optional<LanguageModelError>> result;
    builder.exportData(std::move(phrases), "en_US", "com.vantrelkesto.vocabulary", "1.0", file,
                       [&](std::optional<LanguageModelError> error) { result = error; });
    EXPECT_FALSE(result) << "answers later, on the main queue";
    desktop.time->runUntilIdle();
    EXPECT_TRUE(result);
    // Without an answer this returns an error, so a caller expecting nullopt does not take silence
    // for success.
    return result.value_or(LanguageModelError{"no answer"});
  }
  std::optional<LanguageModelError> prepareNow(const std::filesystem::path& file) {
    std::optional<std::optional<LanguageModelError>> result;
    builder.prepare(file, "com.vantrelkesto.VantrelKesto", [&](std::optional<LanguageModelError> error) { result = error; });
    desktop.time->runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(LanguageModelError{"no answer"});
  }

  // Declared first because the builder and the path are initialised from it. Members are destroyed
  // in reverse order, so the builder also goes before the log its callback writes to.
  sim::SimDesktop desktop;
  std::vector<std::string> logged;
  FileLanguageModelBuilder builder{desktop.time, *desktop.time, PocketsphinxModelPaths::usEnglish().dictionary,
                                   [this](const std::string& line) { logged.push_back(line); }};
  std::filesystem::path file = desktop.folders->applicationSupport() / "CustomLanguageModel" / "custom_model-1.bin";
};

TEST_F(FileLanguageModelBuilderTest, ExportWritesTheDocumentedFormatAndPrepareReadsItBack) {
  ASSERT_EQ(exportNow({{"Kubernetes", 275}, {"Helm", 100}}, file), std::nullopt);
  // Compared byte for byte: no spaces, keys in alphabetical order within each object, and phrases
  // in the order they were given.
  EXPECT_EQ(readWholeFile(file).bytes,
            R"({"format":"vantrel-kesto-phrase-counts","identifier":"com.vantrelkesto.vocabulary","locale":"en_US",)"
            R"("phrases":[{"count":275,"phrase":"Kubernetes"},{"count":100,"phrase":"Helm"}],"version":"1.0"})");
  EXPECT_EQ(prepareNow(file), std::nullopt);

  const auto model = readPhraseCountFile(file);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->locale, "en_US");
  EXPECT_EQ(model->identifier, "com.vantrelkesto.vocabulary");
  EXPECT_EQ(model->version, "1.0");
  EXPECT_EQ(model->phrases, (std::vector<PhraseCount>{{"Kubernetes", 275}, {"Helm", 100}}));
}

TEST_F(FileLanguageModelBuilderTest, ABrokenByteInATermDoesNotCostTheModel) {
  // The explicit length takes in "caf" and the lone byte C3, which opens a two-byte UTF-8 sequence
  // that never continues. It reads back as EF BF BD, the replacement character U+FFFD, with the
  // letters before it kept.
  ASSERT_EQ(exportNow({{std::string("caf\xc3", 4), 50}}, file), std::nullopt);
  const auto model = readPhraseCountFile(file);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->phrases.at(0).phrase, "caf\xef\xbf\xbd");
}

TEST_F(FileLanguageModelBuilderTest, FailuresAreReportedNotThrown) {
  // A folder where the file should be: the export cannot replace it.
  std::filesystem::create_directories(file);
  EXPECT_NE(exportNow({{"Helm", 100}}, file), std::nullopt);
  // This removes a folder only if it is empty. The next prepare then meets a path with nothing
  // there, not a directory.
  std::filesystem::remove(file);

  EXPECT_NE(prepareNow(file), std::nullopt) << "missing";
  // The entries get further into the format one by one: text that is not JSON, a wrong top-level
  // type, another format name, no phrases, a count that is text, and a pronunciation giving only a
  // word and its phones.
  const char* broken[] = {"", "not json", "[]", R"({"format":"other"})",
                          R"({"format":"vantrel-kesto-phrase-counts","identifier":"x","version":"1.0","locale":"en"})",
                          (R"({"format":"vantrel-kesto-phrase-counts","identifier":"x","version":"1.0","locale":"en",)"
                           R"("phrases":[{"phrase":"a","count":"many"}]})"),
                          (R"({"format":"vantrel-kesto-phrase-counts","identifier":"x","version":"1.0","locale":"en",)"
                           R"("phrases":[],"pronunciations":[{"word":"a","phones":"AH"}]})")};
  for (const char* bytes : broken) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(writeFileAtomically(file, bytes));
    EXPECT_NE(prepareNow(file), std::nullopt);
  }
}

TEST(FlitePronunciationsTest, WordsSoundInTheDecodersPhones) {
  struct Case {
    const char* word;
    std::optional<std::string> phones;
  };
  // In these cases a digit, a plus sign, a space or a letter outside ASCII rules out the whole
  // word. A hyphen needs a word on both sides, so "kube-proxy" has phones but "-kube" and "kube-"
  // do not. The last entry is a run of 41 letters.
  const Case cases[] = {
      // In the lexicon.
      {"hello", "HH AH L OW"},
      {"Dashboard", "D AE SH B AO R D"},
      // Letter-to-sound rules, whatever the letter case.
      {"kubernetes", "K AH B ER N IY T S"},
      {"Kubernetes", "K AH B ER N IY T S"},
      {"GRAFANA", "G R EY F AE N AH"},
      {"Kubectl", "K UW B EH K T AH L"},
      // Apostrophes are silent; a hyphen joins two words.
      {"O'Brien", "OW B R AY AH N"},
      {"kube-proxy", "K Y UW B P R AA K S IY"},
      // What flite cannot say.
      {"k8s", std::nullopt},
      {"2024", std::nullopt},
      {"C++", std::nullopt},
      {"Grüße", std::nullopt},
      {"\xe6\x9d\xb1\xe4\xba\xac", std::nullopt},
      {"", std::nullopt},
      {"'", std::nullopt},
      {"-kube", std::nullopt},
      {"kube-", std::nullopt},
      {"a b", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmno", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(FlitePronunciations::pronunciation(c.word), c.phones);
  }
}

TEST_F(FileLanguageModelBuilderTest, PrepareAddsHowTheWordsTheDecoderLacksSoundInTheUsersSpelling) {
  // The phrases split into words and lose their edge punctuation, so "dashboard," is looked up as
  // dashboard. Both spellings of Kubernetes fold into one entry under the lowercase form, which
  // keeps the capital of the first.
  ASSERT_EQ(exportNow({{"Kubernetes", 275}, {"the Grafana dashboard,", 100}, {"kubernetes", 50}, {"Helm", 100}}, file),
            std::nullopt);
  EXPECT_EQ(prepareNow(file), std::nullopt);
  const auto model = readPhraseCountFile(file);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->phrases.size(), 4u) << "the training data stays as it was";
  // Word by word; each once, as first written; words the dictionary has are left to it.
  EXPECT_EQ(model->pronunciations, (std::vector<WordPronunciation>{{"kubernetes", "Kubernetes", "K AH B ER N IY T S"},
                                                                   {"grafana", "Grafana", "G R EY F AE N AH"}}));
  EXPECT_TRUE(logged.empty());
  // The file already carries the pronunciations from the first run. Preparing it again must accept
  // them and end with the same two entries, not four.
  EXPECT_EQ(prepareNow(file), std::nullopt) << "prepared again";
  EXPECT_EQ(readPhraseCountFile(file)->pronunciations, model->pronunciations);
}

TEST_F(FileLanguageModelBuilderTest, WordsWithNoPronunciationAreLeftOutWithOneLine) {
  ASSERT_EQ(exportNow({{"k8s cluster", 100}, {"Grafana 2024", 100}, {"C++", 75}, {"Grüße", 75}, {"v2", 50},
                       {"x86", 50}, {"i18n", 50}},
                      file),
            std::nullopt);
  // Words that cannot be pronounced do not make prepare fail. Six are left out here, but the log
  // line names the first five and ends in dots.
  EXPECT_EQ(prepareNow(file), std::nullopt);
  EXPECT_EQ(readPhraseCountFile(file)->pronunciations,
            (std::vector<WordPronunciation>{{"grafana", "Grafana", "G R EY F AE N AH"}}));
  // "C++" is the letter C, which the dictionary knows.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "CLM: no pronunciation for 6 words, left out: 'k8s' '2024' 'Grüße' 'v2' 'x86' ..."}));
}

TEST_F(FileLanguageModelBuilderTest, WithoutADictionaryEveryWordGetsAPronunciation) {
  // Nothing creates this dictionary file, so no word counts as known and even "the" gets an entry.
  FileLanguageModelBuilder noDictionary{desktop.time, *desktop.time, desktop.folders->applicationSupport() / "none.dict"};
  bool prepared = false;
  ASSERT_EQ(exportNow({{"the Kubernetes", 100}}, file), std::nullopt);
  // Called directly because prepareNow would go through the fixture's builder, which has a
  // dictionary.
  noDictionary.prepare(file, "com.vantrelkesto.VantrelKesto", [&](std::optional<LanguageModelError> error) {
    prepared = !error;
  });
  desktop.time->runUntilIdle();
  EXPECT_TRUE(prepared);
  EXPECT_EQ(readPhraseCountFile(file)->pronunciations,
            (std::vector<WordPronunciation>{{"the", "the", "DH AH"}, {"kubernetes", "Kubernetes", "K AH B ER N IY T S"}}));
}

// A program with no vocabulary never needs the word set: it is read when a
// vocabulary is first exported, so a dictionary that appears only then is used.
TEST_F(FileLanguageModelBuilderTest, TheDictionaryIsReadOnlyOnceAVocabularyIsExported) {
  const auto dictionary = desktop.folders->applicationSupport() / "late.dict";
  FileLanguageModelBuilder late{desktop.time, *desktop.time, dictionary};
  // Runs anything the constructor may have queued while the dictionary is still absent. A read at
  // this point would miss the file, and "the" would wrongly appear among the pronunciations at the
  // end.
  desktop.time->runUntilIdle();
  ASSERT_TRUE(writeFileAtomically(dictionary, "the DH AH\nthe(2) DH IY\n"));
  bool exported = false, prepared = false;
  late.exportData({{"the Kubernetes", 100}}, "en_US", "com.vantrelkesto.vocabulary", "1.0", file,
                  [&](std::optional<LanguageModelError> error) { exported = !error; });
  desktop.time->runUntilIdle();
  ASSERT_TRUE(exported);
  late.prepare(file, "com.vantrelkesto.VantrelKesto", [&](std::optional<LanguageModelError> error) {
    prepared = !error;
  });
  desktop.time->runUntilIdle();
  EXPECT_TRUE(prepared);
  EXPECT_EQ(readPhraseCountFile(file)->pronunciations,
            (std::vector<WordPronunciation>{{"kubernetes", "Kubernetes", "K AH B ER N IY T S"}}));
}

}  // namespace
}  // namespace vk::linux_backend
