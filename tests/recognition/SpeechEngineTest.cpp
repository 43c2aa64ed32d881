/*
 * Checks, as tables of input and expected result, the pure functions that describe speech engines
 * and choose a recognition locale. No recogniser, clock or audio is involved, so the rows don't
 * affect one another. The engine part ties stored names, menu names and prewarm profiles together;
 * the locale part goes from matching one identifier against a list to the final choice and the
 * notice built from it.
 */
#include <gtest/gtest.h>

#include "recognition/RecognitionLocale.h"
#include "recognition/SpeechEngine.h"

namespace vk {
namespace {

using Profile = SpeechAnalyzerPrewarmProfile;

struct EngineRow {
  SpeechEngine engine;
  const char* raw;
  const char* display;
  bool analyzer;
  bool preCapture;
  // Two columns because the profile may depend on the Dual primary setting. Dual is the one row
  // where they differ; no value means that there is nothing to prewarm.
  std::optional<Profile> profileWithDictationPrimary;
  std::optional<Profile> profileWithSpeechPrimary;
};

TEST(SpeechEngineTest, TableOfEngines) {
  // Local AI doesn't use the speech analyzer and still has a prewarm profile, the speech
  // transcriber's. So the analyzer flag can't be derived from whether a profile exists.
  const EngineRow rows[] = {
      {SpeechEngine::dictation, "dictation", "Dictation", true, false, Profile::dictationTranscriber,
       Profile::dictationTranscriber},
      {SpeechEngine::speechTranscriber, "speechTranscriber", "Speech Transcriber", true, false,
       Profile::speechTranscriber, Profile::speechTranscriber},
      {SpeechEngine::classic, "classic", "Classic", false, false, std::nullopt, std::nullopt},
      {SpeechEngine::dual, "dual", "Dual", true, true, Profile::dictationTranscriber, Profile::speechTranscriber},
      {SpeechEngine::parakeetTDT, "parakeetTDT", "Vantrel Kesto Local AI", false, true, Profile::speechTranscriber,
       Profile::speechTranscriber},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_STREQ(rawValue(r.engine), r.raw);
    EXPECT_STREQ(displayName(r.engine), r.display);
    EXPECT_EQ(usesSpeechAnalyzer(r.engine), r.analyzer);
    EXPECT_EQ(usesPreCapture(r.engine), r.preCapture);
    EXPECT_EQ(prewarmProfile(r.engine, DualPrimaryEngineMode::dictationTranscriber), r.profileWithDictationPrimary);
    EXPECT_EQ(prewarmProfile(r.engine, DualPrimaryEngineMode::speechTranscriber), r.profileWithSpeechPrimary);
    EXPECT_EQ(speechEngineFromRawValue(r.raw), r.engine);
  }
}

TEST(SpeechEngineTest, StoredValuesMapOnlyExactRawValues) {
  // Nothing is trimmed, folded or completed: a different case, a leading blank, a shortened name
  // and the empty string all give no engine, leaving the caller to pick its default.
  for (const char* stored : {"Dual", "DUAL", " dual", "parakeet", "whisper", "", "Classic"})
    EXPECT_EQ(speechEngineFromRawValue(stored), std::nullopt) << stored;
  EXPECT_EQ(dualPrimaryModeFromRawValue("speechTranscriber"), DualPrimaryEngineMode::speechTranscriber);
  EXPECT_EQ(dualPrimaryModeFromRawValue("dictationTranscriber"), DualPrimaryEngineMode::dictationTranscriber);
  EXPECT_EQ(dualPrimaryModeFromRawValue("SpeechTranscriber"), std::nullopt);
}

TEST(SpeechEngineTest, ReadinessEqualityGoesByStateAndText) {
  EXPECT_EQ(MenuEngineReadiness::ready(), MenuEngineReadiness::ready());
  EXPECT_EQ(MenuEngineReadiness::notReady("Preparing Dual…"), MenuEngineReadiness::notReady("Preparing Dual…"));
  EXPECT_NE(MenuEngineReadiness::notReady("Preparing Dual…"), MenuEngineReadiness::notReady("Preparing Dictation…"));
  // An empty text doesn't make a state ready: the state is compared as well as the text.
  EXPECT_NE(MenuEngineReadiness::notReady(""), MenuEngineReadiness::ready());
}

struct LocaleCase {
  const char* requested;
  std::vector<const char*> supported;
  const char* fallback;
  std::optional<std::string> expected;
};

TEST(RecognitionLocaleTest, MatchSupportedLocale) {
  // Case and underscore don't matter in the comparison, but the answer keeps the spelling of the
  // supported list, as "en_US" shows. Without an exact match the first entry of the same language
  // wins: en-NZ gets en-GB because it stands before en-US. Then comes the fallback if it is
  // supported, else the first entry: pt-BR among de-DE and fr-FR gets de-DE. An empty list gives
  // nothing.
  const LocaleCase cases[] = {
      {"en_US", {"de-DE", "en-US"}, "en-US", "en-US"},
      {"EN-us", {"de-DE", "en-US"}, "en-US", "en-US"},
      {"en-NZ", {"de-DE", "en-GB", "en-US"}, "en-US", "en-GB"},
      {"en", {"de-DE", "en-AU"}, "en-US", "en-AU"},
      {"pt-BR", {"de-DE", "fr-FR"}, "en-US", "de-DE"},
      {"pt-BR", {"de-DE", "en_US"}, "en-US", "en_US"},
      {"und", {"", "de-DE", "fr-FR"}, "fr-fr", "fr-FR"},
      {"en-US", {}, "en-US", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Locale> supported;
    for (auto s : c.supported) supported.emplace_back(s);
    auto match = matchSupportedLocale(Locale(c.requested), supported, Locale(c.fallback));
    SCOPED_TRACE(c.requested);
    ASSERT_EQ(match.has_value(), c.expected.has_value());
    if (match) {
      EXPECT_EQ(match->identifier(), *c.expected);
    }
  }
}

TEST(RecognitionLocaleTest, NormalisedIdentifiers) {
  EXPECT_EQ(normalizedLocale(Locale("en_GB")).identifier(), "en-gb");
  EXPECT_EQ(fallbackRecognitionLocale().identifier(), "en-US");
}

// The user's own locale when it is supported, else the supported one that
// serves it; and what the user is told then.
TEST(RecognitionLocaleTest, ChoiceAndNotice) {
  struct Case {
    const char* current;
    std::vector<const char*> supported;
    std::optional<std::string> locale;
    std::optional<std::string> notice;
  };
  // An exact match returns the user's locale in normalised form, "en-us", while a substitute keeps
  // the supported spelling, "en-US". A notice appears just for a substitute, not when there is no
  // locale at all. A language without a known name is shown by its normalised identifier, as
  // xx-yy.
  const Case cases[] = {
      {"en_US", {"en-US"}, "en-us", std::nullopt},
      {"de_DE", {"de-DE", "en-US"}, "de-de", std::nullopt},
      {"en_GB", {"en-US"}, "en-US", "Speech: English (US) — no recogniser for English (GB) here"},
      {"en_NZ", {"de-DE", "en-GB", "en-US"}, "en-GB", "Speech: English (GB) — no recogniser for English (NZ) here"},
      {"de_DE", {"en-US"}, "en-US", "Speech: English (US) — no recogniser for German here"},
      {"pt_BR", {"de-DE", "en-US"}, "en-US", "Speech: English (US) — no recogniser for Portuguese here"},
      {"xx_YY", {"en-US"}, "en-US", "Speech: English (US) — no recogniser for xx-yy here"},
      {"de_DE", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " among " + std::to_string(c.supported.size()));
    std::vector<Locale> supported;
    for (auto s : c.supported) supported.emplace_back(s);
    const RecognitionLocaleChoice choice = chooseRecognitionLocale(Locale(c.current), supported);
    EXPECT_EQ(choice.requested, normalizedLocale(Locale(c.current)));
    // Has to stop the test on a mismatch, as the lines after it read both values.
    ASSERT_EQ(choice.locale.has_value(), c.locale.has_value());
    if (choice.locale) {
      EXPECT_EQ(choice.locale->identifier(), *c.locale);
    }
    EXPECT_EQ(recognitionLocaleNotice(choice), c.notice);
  }
}

}  // namespace
}  // namespace vk
