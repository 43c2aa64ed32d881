#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Locale.h"

namespace vk {

// "en-US": where the recognition and preview-sidecar locale choices fall back to.
const Locale& fallbackRecognitionLocale();

// The locale made from a locale's normalised identifier (en_US becomes en-us).
Locale normalizedLocale(const Locale& locale);

// The supported locale that best serves the requested one: the same normalised
// identifier, else the same language, else the fallback, else the first; none
// for an empty list.
std::optional<Locale> matchSupportedLocale(const Locale& requested, const std::vector<Locale>& supported,
                                           const Locale& fallback);

// The locale every recogniser, analyzer, asset and custom language model of
// a dictation works in, for the user's locale.
struct RecognitionLocaleChoice {
  Locale requested;              // the user's locale, normalised
  std::optional<Locale> locale;  // what serves it; none when no recogniser is usable at all
};

// The user's own locale when a recogniser supports it, else the supported
// locale that serves it best: the installed model is always better than
// dictation that never hears anything.
RecognitionLocaleChoice chooseRecognitionLocale(const Locale& current, const std::vector<Locale>& supported);

// What the user is told when dictation recognises another locale than
// theirs: "Speech: English (US) — no recogniser for German here"; none when
// theirs is served or nothing is.
std::optional<std::string> recognitionLocaleNotice(const RecognitionLocaleChoice& choice);

}  // namespace vk
