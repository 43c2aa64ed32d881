#pragma once

#include <optional>
#include <vector>

#include "platform/Locale.h"

namespace vk {

// "en-US": where the classic and preview-sidecar locale choices fall back to.
const Locale& fallbackRecognitionLocale();

// The locale made from a locale's normalised identifier (en_US becomes en-us).
Locale normalizedLocale(const Locale& locale);

// The locale's language is English ("en"); false without a language.
bool isEnglish(const Locale& locale);

// The supported locale that best serves the requested one: the same normalised
// identifier, else the same language, else the fallback, else the first; none
// for an empty list.
std::optional<Locale> matchSupportedLocale(const Locale& requested, const std::vector<Locale>& supported,
                                           const Locale& fallback);

}  // namespace vk
