/*
 * Picks the speech locale to use for the user's locale and words a notice when the two differ.
 * Identifiers are normalized before they are compared, so spelling variants of one locale match.
 * The choice keeps both the requested and the found locale, and the notice is derived from that
 * pair alone.
 */
#include "recognition/RecognitionLocale.h"

#include "textprocessing/CustomLanguageModelManager.h"

namespace vk {

namespace {

// "English (US)", or the identifier when the language has no name we know.
std::string localeName(const Locale& locale, bool withRegion) {
  auto language = locale.languageName();
  if (!language) return locale.identifier();
  auto region = locale.regionCode();
  return withRegion && region ? *language + " (" + *region + ")" : *language;
}

}  // namespace

const Locale& fallbackRecognitionLocale() {
  static const Locale locale("en-US");
  return locale;
}

Locale normalizedLocale(const Locale& locale) { return Locale(normalizedLocaleIdentifier(locale.identifier())); }

// Tries the exact locale, then the first with the same language, then the fallback, then whatever
// is listed first. With "en-US" and "de-DE" supported, "de-AT" gets "de-DE". List order therefore
// matters, and only an empty list gives none.
std::optional<Locale> matchSupportedLocale(const Locale& requested, const std::vector<Locale>& supported,
                                           const Locale& fallback) {
  if (supported.empty()) return std::nullopt;
  auto firstWithIdentifier = [&](const std::string& normalized) -> std::optional<Locale> {
    for (const auto& l : supported)
      if (normalizedLocaleIdentifier(l.identifier()) == normalized) return l;
    return std::nullopt;
  };
  if (auto exact = firstWithIdentifier(normalizedLocaleIdentifier(requested.identifier()))) return exact;
  // Without a requested language this step is skipped, so locales that also lack one cannot match
  // by accident.
  if (auto language = requested.languageCode()) {
    for (const auto& l : supported)
      if (l.languageCode() == language) return l;
  }
  if (auto viaFallback = firstWithIdentifier(normalizedLocaleIdentifier(fallback.identifier()))) return viaFallback;
  return supported.front();
}

RecognitionLocaleChoice chooseRecognitionLocale(const Locale& current, const std::vector<Locale>& supported) {
  RecognitionLocaleChoice choice{normalizedLocale(current), std::nullopt};
  choice.locale = matchSupportedLocale(choice.requested, supported, fallbackRecognitionLocale());
  // The user's own locale keeps the form every key is made of.
  if (choice.locale && normalizedLocale(*choice.locale) == choice.requested) choice.locale = choice.requested;
  return choice;
}

std::optional<std::string> recognitionLocaleNotice(const RecognitionLocaleChoice& choice) {
  if (!choice.locale || *choice.locale == choice.requested) return std::nullopt;
  // Within one language the region is what differs, so the requested name shows it too; otherwise
  // the language name suffices.
  const bool sameLanguage = choice.locale->languageCode() == choice.requested.languageCode();
  return "Speech: " + localeName(*choice.locale, true) + " — no recogniser for " +
         localeName(choice.requested, sameLanguage) + " here";
}

}  // namespace vk
