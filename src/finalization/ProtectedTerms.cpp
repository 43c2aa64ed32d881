/*
 * Hides protected words behind numbered placeholders before text goes to the model, and puts them
 * back in its answer. protectTerms cleans the term list, swaps each match for a token and records
 * what stood there. restoreProtectedTerms needs that same map and gives text back only when the
 * whole set of tokens is accounted for. The presence checks use the same term regex, so they agree
 * with protection on what counts as a match.
 */
#include "finalization/ProtectedTerms.h"

#include <algorithm>
#include <unordered_set>

#include "platform/Unicode.h"
#include "core/RegexEscape.h"

namespace vk::proofreading {

namespace {

// Both guards are lookarounds: they test the neighbouring character without making it part of the
// match, so it is not replaced along with the term.
constexpr std::string_view kGuardFront = "(?<![A-Za-z0-9_])";
constexpr std::string_view kGuardBack = "(?![A-Za-z0-9_])";

// Decides whether an end of a term gets a guard. "C++" ends in a symbol and gets none at the back,
// so it is still found in "C++11".
bool isWordEdge(std::optional<char32_t> scalar) {
  return scalar && (*scalar == U'_' || unicode::isAlphanumeric(*scalar));
}

// Any placeholder however spaced or cased, and the instructions' own pattern text.
const Regex& leftoverPlaceholderRegex() {
  static const auto regex =
      Regex::builtIn(R"((?i)v\s*k\s*t\s*e\s*r\s*m\s*(?:\d+|\[\s*0\s*-\s*9\s*\]\s*\+?)\s*e\s*n\s*d)");
  return *regex;
}

const Regex& placeholderTokenRegex() {
  static const auto regex = Regex::builtIn(R"(^VKTERM(\d+)END$)");
  return *regex;
}

}  // namespace

std::shared_ptr<const Regex> protectedTermRegex(std::string_view term) {
  std::string pattern;
  if (isWordEdge(unicode::firstScalar(term))) pattern += kGuardFront;
  // Going byte by byte is sound in UTF-8, since no byte of a multi-byte character equals a space.
  for (char c : escapedLiteral(term)) {
    if (c == ' ')
      pattern += "\\s+";
    else
      pattern += c;
  }
  if (isWordEdge(unicode::lastScalar(term))) pattern += kGuardBack;
  return Regex::compile("(?i)" + pattern);
}

std::vector<std::string> appendingBuiltInProtectedWords(std::vector<std::string> terms, std::string_view text) {
  for (const char* word : builtInProtectedWords) {
    auto regex = protectedTermRegex(word);
    // May repeat a word the caller already listed; normalizedProtectedTerms drops the repeat
    // later.
    if (regex && regex->contains(text)) terms.emplace_back(word);
  }
  return terms;
}

std::vector<std::string> normalizedProtectedTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& raw : terms) {
    std::string term = unicode::trimmed(raw);
    if (term.empty() || !seen.insert(unicode::lowercased(term)).second) continue;
    kept.push_back(std::move(term));
  }
  std::vector<std::pair<size_t, std::string>> keyed;
  // std::move is only a cast here. The count is taken before emplace_back moves the string, so it
  // sees the whole term.
  for (auto& term : kept) keyed.emplace_back(unicode::graphemeCount(term), std::move(term));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Equal lengths fall back to string order, which makes the result independent of the input
    // order of distinct terms.
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& [count, term] : keyed) out.push_back(std::move(term));
  return out;
}

ProofreadingTermProtection protectTerms(const std::vector<std::string>& terms, std::string_view text) {
  ProofreadingTermProtection protection;
  std::u16string current = unicode::toUtf16(text);
  // Counts on across all terms, so no two matches share a token.
  size_t index = 0;
  for (const auto& term : normalizedProtectedTerms(terms)) {
    auto regex = protectedTermRegex(term);
    if (!regex) continue;
    auto found = regex->matches(current);
    // From the last match back, so earlier ranges stay valid.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      TextRange range = it->range();
      // Numbers follow the replacement order, not the reading order: in "bomb or bomb" the second
      // word becomes VKTERM0END and the first VKTERM1END.
      std::string token = "VKTERM" + std::to_string(index++) + "END";
      protection.tokenToOriginal[token] = unicode::toUtf8(substring(current, range));
      current.replace(range.location, range.length, unicode::toUtf16(token));
    }
  }
  protection.tokenizedText = unicode::toUtf8(current);
  return protection;
}

std::shared_ptr<const Regex> placeholderRestoreRegex(std::string_view token) {
  std::u16string token16 = unicode::toUtf16(token);
  if (auto m = placeholderTokenRegex().firstMatch(token16)) {
    std::string digits = unicode::toUtf8(substring(token16, m->range(1)));
    // The digits must be followed by the end letters, so the pattern for VKTERM1END cannot match
    // VKTERM12END.
    return Regex::compile("(?i)" + std::string(kGuardFront) + R"(v\s*k\s*t\s*e\s*r\s*m\s*)" + digits +
                          R"(\s*e\s*n\s*d)" + std::string(kGuardBack));
  }
  return Regex::compile("(?i)" + std::string(kGuardFront) + escapedLiteral(token) +
                        std::string(kGuardBack));
}

std::optional<std::string> restoreProtectedTerms(std::string_view text,
                                                 const std::map<std::string, std::string>& tokenToOriginal) {
  std::u16string current = unicode::toUtf16(text);
  for (const auto& [token, original] : tokenToOriginal) {
    auto regex = placeholderRestoreRegex(token);
    if (!regex || !regex->firstMatch(current)) return std::nullopt;
    std::u16string literal = unicode::toUtf16(original);
    current = regex->replacing(current, [&](const RegexMatch&, std::u16string_view) { return literal; });
  }
  // Checked after the known tokens are restored, so what is caught here is a placeholder the map
  // does not hold, such as a number the model made up.
  if (leftoverPlaceholderRegex().firstMatch(current)) return std::nullopt;
  return unicode::toUtf8(current);
}

std::set<std::string> termsPresent(const std::set<std::string>& terms, std::string_view text) {
  std::set<std::string> present;
  for (const auto& term : terms) {
    auto regex = protectedTermRegex(term);
    if (regex && regex->contains(text)) present.insert(term);
  }
  return present;
}

bool anyTermPresent(const std::vector<std::string>& terms, std::string_view text) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& raw) {
    std::string term = unicode::trimmed(raw);
    // An empty term would compile to a pattern with nothing to match but the empty string, which
    // is found in any text.
    if (term.empty()) return false;
    auto regex = protectedTermRegex(term);
    return regex && regex->contains(text);
  });
}

}  // namespace vk::proofreading
