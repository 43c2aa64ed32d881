/*
 * Decides how pieces of recognised text fit together and judges their letter case, length and
 * spoken commands. Joining tries the cheapest explanation first: one text repeats the other at its
 * edge, then the two share words, and only then are they put side by side with a space. Character
 * tests work on grapheme clusters rather than bytes. Nothing here keeps state between calls; a
 * session's finished segments build up through repeated appends to its final prefix.
 */
#include "recognition/RecognizerTextHelpers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "core/Log.h"
#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk {

namespace {

// A word compared for overlap: punctuation trimmed from both ends, lowercased;
// a word of punctuation only stays as the empty word.
std::string overlapKey(std::string_view word) {
  WordList normalized = normalizedWords(word);
  return normalized.empty() ? std::string() : normalized.front();
}

// Prefix and suffix tests by whole characters, as text comparison works.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  // The byte match alone could cut a character in two: "e" is a byte prefix of "e" plus a
  // combining accent, yet no character ends at offset 1. The search relies on the boundaries being
  // in ascending order.
  if (prefix.size() == text.size() || prefix.empty()) return true;
  auto bounds = unicode::graphemeBoundaries(text);
  return std::binary_search(bounds.begin(), bounds.end(), prefix.size());
}

bool hasCharacterSuffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  if (suffix.size() == text.size() || suffix.empty()) return true;
  auto bounds = unicode::graphemeBoundaries(text);
  return std::binary_search(bounds.begin(), bounds.end(), text.size() - suffix.size());
}

bool isLetterOrNumber(char32_t c) {
  return unicode::isLetter(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

}  // namespace

bool isUppercaseCharacter(std::string_view character) {
  std::u32string scalars = unicode::toUtf32(character);
  if (scalars.empty()) return false;
  if (scalars.size() == 1) return unicode::isUppercase(scalars.front());
  // Both tests are needed: a caseless cluster such as an emoji sequence equals its own uppercase
  // form, and only the first test rejects it.
  return unicode::lowercased(character) != character && unicode::uppercased(character) == character;
}

bool isLowercaseCharacter(std::string_view character) {
  std::u32string scalars = unicode::toUtf32(character);
  if (scalars.empty()) return false;
  if (scalars.size() == 1) return unicode::isLowercase(scalars.front());
  return unicode::uppercased(character) != character && unicode::lowercased(character) == character;
}

bool isAllUppercase(std::string_view text) {
  // Caseless characters fail too, so "OK 2" is false because of its space.
  for (const auto& character : unicode::graphemes(text))
    if (!isUppercaseCharacter(character)) return false;
  return true;
}

std::optional<std::string> joinWithWordOverlap(std::string_view base, std::string_view addition) {
  const auto baseWords = splitOnWhitespace(base);
  const auto addWords = splitOnWhitespace(addition);
  const size_t n = baseWords.size();
  const size_t m = addWords.size();
  if (n == 0 || m == 0) return std::nullopt;
  std::vector<std::string> baseKeys, addKeys;
  for (auto w : baseWords) baseKeys.push_back(overlapKey(w));
  for (auto w : addWords) addKeys.push_back(overlapKey(w));
  // The longest overlap wins: "we go to the" and "To the shop" fail at three words, match at two
  // and give "we go to the shop" in the base's spelling. Both lists are non-empty here, so k
  // starts at 1 or more and the loop ends before the unsigned count could wrap.
  for (size_t k = std::min({n, m, size_t{8}}); k >= 1; --k) {
    if (!std::equal(baseKeys.end() - static_cast<long>(k), baseKeys.end(), addKeys.begin())) continue;
    // The base already ends with the whole addition, so nothing is left to add.
    if (k == m) return std::string(base);
    std::string joined(base);
    for (size_t i = k; i < m; ++i) {
      joined += ' ';
      joined += addWords[i];
    }
    return joined;
  }
  return std::nullopt;
}

std::string mergeWithPrefix(std::string_view prefix, std::string_view current) {
  const std::string p = unicode::trimmed(prefix);
  const std::string c = unicode::trimmed(current);
  // Only this case returns the text untrimmed.
  if (p.empty()) return std::string(current);
  if (c.empty()) return p;
  if (hasCharacterPrefix(c, p)) return c;
  if (hasCharacterSuffix(p, c)) return p;
  if (auto joined = joinWithWordOverlap(p, c)) return *joined;
  return p + " " + c;
}

std::string appendSegment(std::string_view accumulated, std::string_view segment) {
  const std::string a = unicode::trimmed(accumulated);
  const std::string s = unicode::trimmed(segment);
  if (s.empty()) return std::string(accumulated);
  if (a.empty()) return s;
  // A segment the text already ends with is not added twice.
  if (a == s || hasCharacterSuffix(a, s)) return a;
  if (hasCharacterPrefix(s, a)) return s;
  if (auto joined = joinWithWordOverlap(a, s)) return *joined;
  return a + " " + s;
}

bool isShortFragment(std::string_view text) {
  const std::string trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return true;
  size_t lettersAndNumbers = 0;
  for (const auto& character : unicode::graphemes(trimmed)) {
    auto first = unicode::firstScalar(character);
    // Judged by its first scalar, so a letter with combining marks counts once.
    if (first && isLetterOrNumber(*first)) ++lettersAndNumbers;
  }
  if (lettersAndNumbers <= 1) return true;
  // "ok" is short and "yes" is not; "a b" passes with two letters because it has two words.
  if (splitOnWhitespace(trimmed).size() == 1) return lettersAndNumbers < 3;
  return false;
}

namespace {

// Spoken formatting commands that the recogniser's own formatting tends to swallow.
constexpr std::array<std::string_view, 14> formattingCommandCues = {
    "all caps on", "all caps off", "all cap on",    "all cap off",    "caps on",       "caps off",      "caps lock on",
    "caps lock off", "uppercase on", "uppercase off", "upper case on", "upper case off", "new paragraph", "new line",
};

}  // namespace

bool containsFormattingCommandCue(const std::string& text) {
  const std::string lower = unicode::lowercased(text);
  for (std::string_view cue : formattingCommandCues)
    if (lower.find(cue) != std::string::npos) return true;
  return false;
}

std::string classicResultText(const ClassicRecognitionResult& result) {
  const std::string& formatted = result.bestTranscription.formattedString;
  std::string joined;
  for (const auto& segment : result.bestTranscription.segments) {
    if (!joined.empty()) joined += ' ';
    joined += segment.substring;
  }
  // Segments "hello", "new", "line" formatted as "hello" and a line break give back "hello new
  // line". One cue surviving in the formatted string is enough to keep that string.
  if (!joined.empty() && containsFormattingCommandCue(joined) && !containsFormattingCommandCue(formatted)) {
    log("Classic: using segment text to preserve formatting command cues");
    return joined;
  }
  return formatted;
}

}  // namespace vk
