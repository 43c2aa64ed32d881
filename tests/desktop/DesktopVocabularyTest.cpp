#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/DesktopProgram.h"
#include "platform/DesktopTestSupport.h"
#include "platform/FileIO.h"
#include "platform/linux/PocketsphinxDecoder.h"
#include "support/DecimalCommaLocale.h"

// Names and jargon the speech model's dictionary has never heard of, put in
// the user's vocabulary: dictated through the real program, they arrive spelled
// the way the user wrote them, and without the vocabulary they cannot arrive.

namespace vk::testsupport {
namespace {

// None of them is in the en-us dictionary.
const std::vector<std::string> terms = {"Kubernetes", "Terraform", "Ansible", "Grafana"};
const std::string sentence = "we deploy kubernetes with terraform and ansible and watch it in grafana";

class DesktopVocabularyTest : public ProgramOnTheDesktop {
 protected:
  // `words` as the user typed them in, unused; after them `learned`, each used ten times.
  bool writeVocabulary(const std::vector<std::string>& words, const std::vector<std::string>& learned = {}) {
    std::string json = "[";
    auto add = [&](const std::string& word, const char* counts) {
      if (json.size() > 1) json += ',';
      json += R"({"text":")" + word + counts;
    };
    for (const auto& word : words) add(word, R"(","usageCount":0,"source":"manual","appUsage":{}})");
    for (const auto& word : learned) add(word, R"(","usageCount":10,"source":"learned","appUsage":{}})");
    return writeFileAtomically(home->support / "vocabulary_v2.json", json + "]");
  }

  // Launches the program and dictates the sentence into the test's window
  // `times` times; what the last dictation put there.
  std::string dictateSentence(int times = 1) {
    const std::string display = *testDisplay();
    const fs::path field = home->root / "field.txt";
    // The user's own settings: of the Dual session's two recognisers only the
    // classic one carries the custom model, and the vocabulary merge puts what
    // it heard into the primary text.
    EXPECT_TRUE(writeDictationSettings());
    auto speech = spokenSentence(sentence);
    EXPECT_TRUE(speech) << "flite could not speak";
    auto x = X11Connection::open(display);
    EXPECT_TRUE(x);
    if (!speech || !x) return {};
    EXPECT_TRUE(showTargetWindow(*x, field)) << "the target window did not appear: " << targetWindowOutput();
    EXPECT_TRUE(launchProgram()) << home->diagnostics();
    // The default engine, Dual, once its analyzer is warm and the vocabulary read.
    EXPECT_TRUE(waitFor(30, [&] { return home->logged("Pre-warm complete: "); })) << home->diagnostics();
    EXPECT_TRUE(waitFor(30, [&] { return home->logged("VocabularyStore: loaded "); })) << home->diagnostics();
    // A key pressed before the model is ready would start a session without it.
    EXPECT_TRUE(waitFor(60, [&] { return home->logged("CLM: model ready for locale "); })) << home->diagnostics();
    EXPECT_TRUE(keyMonitorListens()) << home->diagnostics();

    auto logCount = [&](const char* line) { return occurrences(fileText(home->logFile()), line); };
    size_t before = 0;
    for (int time = 1; time <= times; ++time) {
      // The model the first key press made for the window's application,
      // when it took longer than the start may wait for it.
      if (time > 1) {
        EXPECT_TRUE(waitFor(60, [&] { return logCount("CLM: model ready for locale ") >= 2; }))
            << home->diagnostics();
      }
      before = fileText(field).size();
      HeldKey rightAlt(*x, XK_Alt_R);
      EXPECT_TRUE(rightAlt.down()) << "no key for Alt_R on this display";
      EXPECT_TRUE(waitFor(10, [&] { return logCount("Audio capture active") >= static_cast<size_t>(time); }))
          << home->diagnostics();
      EXPECT_TRUE(speak(speech)) << "the speech did not play";
      rightAlt.release();
      // A busy machine leaves the decoders behind the speech, the classic one
      // (loaded at the first key press, with the user's words) furthest.
      EXPECT_TRUE(home->waitWhileWorking([&] { return fileText(field).size() > before; }))
          << "nothing arrived" << home->diagnostics();
      // The whole text, once the history has its record.
      waitFor(5, [&] {
        const auto pasted = lastPastedText(home->support / "sessions.json");
        return pasted && !pasted->empty() && fileText(field).ends_with(*pasted);
      });
    }
    return fileText(field).substr(before);
  }

  // How many of the terms arrived, each spelled as the user wrote it and
  // never in the decoder's own lower case; `atLeast` of the four must come through.
  void expectTermsHeard(const std::string& heard, size_t atLeast = 3) {
    size_t found = 0;
    for (const auto& term : terms) {
      if (heard.find(term) != std::string::npos) ++found;
      std::string lower = term;
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      EXPECT_EQ(heard.find(lower), std::string::npos) << heard;
    }
    std::printf("terms heard: %zu of %zu in \"%s\"\n", found, terms.size(), heard.c_str());
    RecordProperty("termsHeard", static_cast<int>(found));
    // The synthetic voice slurs one now and then.
    EXPECT_GE(found, atLeast) << heard << home->diagnostics() << decisionLines();
  }

  // The lines that say which text won and why, put last in a failure's
  // message, where a long log cut in the middle still shows them.
  std::string decisionLines() const {
    std::string lines = "\n--- the decision\n";
    std::istringstream log(fileText(home->logFile()));
    for (std::string line; std::getline(log, line);) {
      for (const char* mark : {"Dual FINAL", "Dual decision", "Merge", "finalizePaste", "safety timeout"})
        if (line.find(mark) != std::string::npos) {
          lines += line + "\n";
          break;
        }
    }
    return lines;
  }

  void TearDown() override {
    if (app) {
      const auto end = app->stop(10);
      EXPECT_TRUE(end && WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << home->diagnostics();
    }
  }
};

TEST_F(DesktopVocabularyTest, TermsTheDictionaryLacksAreHeardAndSpelledAsTheUserWroteThem) {
  ASSERT_TRUE(writeVocabulary(terms));
  expectTermsHeard(dictateSentence());
  EXPECT_TRUE(home->logged("Dual: attached custom language model to Classic")) << home->diagnostics();
}

// `count` plain words of the speech model's dictionary, spread over all of
// it, that the sentence does not say.
std::vector<std::string> unsaidDictionaryWords(size_t count) {
  std::set<std::string> said;
  std::istringstream words(sentence);
  for (std::string word; words >> word;) said.insert(word);
  std::vector<std::string> all;
  std::ifstream lines(linux_backend::PocketsphinxModelPaths::usEnglish().dictionary);
  for (std::string line; std::getline(lines, line);) {
    std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word.size() >= 3 && !said.count(word) &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      all.push_back(std::move(word));
  }
  std::vector<std::string> spread;
  for (size_t i = 0; i < count && i < all.size(); ++i) spread.push_back(all[i * all.size() / count]);
  return spread;
}

// A long list of learned words, each used often, and the user's own terms
// typed in and never used yet: the model leaves learned words out for its
// bound, never the user's.
TEST_F(DesktopVocabularyTest, TheUsersTermsAreHeardBesideTenThousandLearnedWordsUsedMore) {
  const std::vector<std::string> learned = unsaidDictionaryWords(10'000);
  ASSERT_EQ(learned.size(), 10'000u) << "the pocketsphinx-en-us dictionary is missing";
  ASSERT_TRUE(writeVocabulary(terms, learned));
  // The first dictation in an application may start before its model of a
  // thousand terms is ready; the second has it. Beside a thousand words in
  // the model each name gets a thousandth of their part: one more may slip
  // (out of the model, none can arrive).
  expectTermsHeard(dictateSentence(2), 2);
  EXPECT_TRUE(home->logged("CLM: building from the 1000 highest-ranked of 10004 terms")) << home->diagnostics();
  EXPECT_TRUE(home->logged("Dual: attached custom language model to Classic")) << home->diagnostics();
}

// A desktop in another language: the installed US English model recognises
// all the same, with the user's words, and the program says so once.
struct DesktopLanguage {
  const char* lang;      // what $LANG holds
  const char* language;  // how the notice names it
};

void PrintTo(const DesktopLanguage& language, std::ostream* out) { *out << language.lang; }

class DesktopVocabularyInAnotherLanguage : public DesktopVocabularyTest,
                                           public ::testing::WithParamInterface<DesktopLanguage> {};

TEST_P(DesktopVocabularyInAnotherLanguage, TheEnglishModelHearsTheTermsAndSaysSoOnce) {
  const std::string lang = GetParam().lang;
  // The desktop's locale for real (its numbers and text as the program sees
  // them), made in a folder of the test's own.
  const fs::path locales = home->root / "locales";
  ASSERT_TRUE(makeLocale(lang, locales))
      << "localedef could not make " << lang << " (scripts/install-deps installs the locales package)";
  ScopedVariable locpath("LOCPATH", locales.string()), langVariable("LANG", lang), lcAll("LC_ALL", std::nullopt),
      lcMessages("LC_MESSAGES", std::nullopt), languageList("LANGUAGE", std::nullopt);

  ASSERT_TRUE(writeVocabulary(terms));
  expectTermsHeard(dictateSentence());
  EXPECT_TRUE(home->logged("Dual: attached custom language model to Classic")) << home->diagnostics();
  EXPECT_FALSE(home->logged("(locale mismatch)")) << home->diagnostics();
  const std::string notice =
      std::string("Vantrel Kesto: Speech: English (US) — no recogniser for ") + GetParam().language + " here\n";
  const std::string output = fileText(home->outputFile());
  const size_t first = output.find(notice);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(notice, first + 1), std::string::npos) << "said once: " << output;
}

INSTANTIATE_TEST_SUITE_P(Languages, DesktopVocabularyInAnotherLanguage,
                         ::testing::Values(DesktopLanguage{"en_GB.UTF-8", "English (GB)"},
                                           DesktopLanguage{"de_DE.UTF-8", "German"}),
                         [](const ::testing::TestParamInfo<DesktopLanguage>& info) {
                           std::string name = info.param.lang;
                           return name.substr(0, name.find('.'));
                         });

TEST_F(DesktopVocabularyTest, WithoutThemInTheVocabularyTheSameSentenceCannotProduceThem) {
  ASSERT_TRUE(writeVocabulary({"Budget"}));
  const std::string heard = dictateSentence();
  ASSERT_FALSE(heard.empty());
  for (const auto& term : terms) {
    std::string stem = term.substr(1);  // either letter case
    EXPECT_EQ(heard.find(stem), std::string::npos) << heard;
  }
}

}  // namespace
}  // namespace vk::testsupport
