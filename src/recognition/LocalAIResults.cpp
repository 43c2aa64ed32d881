/*
 * Decides which text survives when local recognition delivers a newer result, and whether leftover
 * text after silence is worth keeping. The choice between two texts compares normalized words, by
 * count and by distinct overlap, but hands back the original strings. The silence checks look at
 * raw characters as well as words. All functions are stateless, so the caller must pass in the
 * current text and the capture flags.
 */
#include "recognition/LocalAIResults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/Log.h"
#include "platform/Unicode.h"
#include "recognition/RecognizerTextHelpers.h"

namespace vk::local_ai_results {

namespace {

constexpr std::array<std::string_view, 10> spokenNumbers = {"one", "two", "three", "four", "five",
                                                             "six", "seven", "eight", "nine", "ten"};

// Sets make a repeated word count once, so a stutter cannot raise the overlap.
size_t distinctOverlap(const WordList& a, const WordList& b) {
  const std::set<std::string> left(a.begin(), a.end());
  const std::set<std::string> right(b.begin(), b.end());
  size_t common = 0;
  for (const auto& w : left) common += right.count(w);
  return common;
}

size_t distinctCount(const WordList& words) { return std::set<std::string>(words.begin(), words.end()).size(); }

}  // namespace

std::optional<int> leadingListNumber(const WordList& words) {
  if (words.empty()) return std::nullopt;
  std::string_view first = words[0];
  std::string_view digits = first;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for int fails here and yields none. A minus sign is accepted only so that
    // "-3" becomes -3 and falls outside the range.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (first.front() == '-') value = -value;
      if (value >= 1 && value <= 20) return value;
    }
    return std::nullopt;
  }
  if (words.size() >= 2 && first == "number") {
    for (size_t i = 0; i < spokenNumbers.size(); ++i)
      if (words[1] == spokenNumbers[i]) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// Blank or wordless texts lose first, which leaves both word lists non-empty for the comparison.
// After that the candidate wins unless one of two rules protects the current text.
std::string chooseLocalEngineFinal(const std::string& current, const std::string& candidate) {
  if (unicode::isBlank(candidate)) return current;
  if (unicode::isBlank(current)) return candidate;
  const WordList c = normalizedWords(current);
  const WordList k = normalizedWords(candidate);
  if (k.empty()) return current;
  if (c.empty()) return candidate;
  // Dividing by the smaller distinct count gives a short text wholly contained in a longer one the
  // full score of 1.
  const double overlap = static_cast<double>(distinctOverlap(c, k)) /
                         static_cast<double>(std::max<size_t>(1, std::min(distinctCount(c), distinctCount(k))));
  const auto listNumber = leadingListNumber(c);
  // This runs before the length comparison, so a lost list number keeps the current text even
  // against a longer candidate.
  if (listNumber && !leadingListNumber(k) && overlap >= 0.68 && c.size() > 5) {
    verboseLog("LocalEngine: preserving partial with leading list marker " + std::to_string(*listNumber));
    return current;
  }
  if (k.size() >= c.size()) return candidate;
  // One word fewer is tolerated. With 10 current words, a candidate of 9 wins, but one of 7
  // sharing 6 distinct words scores 6/7, about 0.86, and the current text stays.
  if (c.size() <= k.size() + 1) return candidate;
  if (overlap < 0.72 && !containsWordSequence(c, k)) return candidate;
  verboseLog("LocalEngine: preserving richer partial (" + std::to_string(c.size()) + "w -> " +
             std::to_string(k.size()) + "w)");
  return current;
}

bool isLowSignalText(std::string_view text) {
  const std::string trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return true;
  const std::u32string scalars = unicode::toUtf32(trimmed);
  if (std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return unicode::isAlphanumeric(c); })) return false;
  std::u32string visible;
  for (char32_t c : scalars)
    if (!unicode::isWhitespace(c)) visible.push_back(c);
  if (visible.size() <= 3) return true;
  // Four or more visible symbols count as low signal only when all are the same: "-----" does,
  // "?!?!" does not.
  return std::set<char32_t>(visible.begin(), visible.end()).size() < 2;
}

bool looksLikeSilentResidual(std::string_view text) {
  if (unicode::isBlank(text) || isLowSignalText(text)) return true;
  std::optional<char32_t> first;
  for (char32_t c : unicode::toUtf32(text))
    if (!unicode::isWhitespace(c)) {
      first = c;
      break;
    }
  if (!first || !unicode::isPunctuation(*first)) return false;
  const WordList words = normalizedWords(text);
  if (words.size() > 1) return false;
  // The limit counts graphemes of the normalized word: six pass as residue, seven do not.
  if (words.size() == 1) return unicode::graphemeCount(words[0]) < 7;
  return true;
}

bool shouldDiscardSilentResidual(std::string_view final, std::string_view residual, bool sawSpeech,
                                 bool captureBecameActive) {
  if (!unicode::isBlank(final)) return false;
  if (sawSpeech) return false;
  if (unicode::isBlank(residual)) return false;
  // If capture never became active, any non-blank residual is discarded, whatever its length.
  if (!captureBecameActive) return true;
  const WordList words = normalizedWords(residual);
  if (words.size() != 1) return false;
  const std::u32string scalars = unicode::toUtf32(residual);
  const auto alphanumerics =
      std::count_if(scalars.begin(), scalars.end(), [](char32_t c) { return unicode::isAlphanumeric(c); });
  // Counts letters and digits of the raw residual, so punctuation around the single word does not
  // help it survive: eight are discarded, nine kept.
  return alphanumerics < 9;
}

}  // namespace vk::local_ai_results
