#include "recognition/RecognitionLocale.h"

#include "textprocessing/CustomLanguageModelManager.h"

namespace vk {

const Locale& fallbackRecognitionLocale() {
  static const Locale locale("en-US");
  return locale;
}

Locale normalizedLocale(const Locale& locale) { return Locale(normalizedLocaleIdentifier(locale.identifier())); }

bool isEnglish(const Locale& locale) {
  auto language = locale.languageCode();
  return language && normalizedLocaleIdentifier(*language) == "en";
}

std::optional<Locale> matchSupportedLocale(const Locale& requested, const std::vector<Locale>& supported,
                                           const Locale& fallback) {
  if (supported.empty()) return std::nullopt;
  auto firstWithIdentifier = [&](const std::string& normalized) -> std::optional<Locale> {
    for (const auto& l : supported)
      if (normalizedLocaleIdentifier(l.identifier()) == normalized) return l;
    return std::nullopt;
  };
  if (auto exact = firstWithIdentifier(normalizedLocaleIdentifier(requested.identifier()))) return exact;
  if (auto language = requested.languageCode()) {
    for (const auto& l : supported)
      if (l.languageCode() == language) return l;
  }
  if (auto viaFallback = firstWithIdentifier(normalizedLocaleIdentifier(fallback.identifier()))) return viaFallback;
  return supported.front();
}

}  // namespace vk
