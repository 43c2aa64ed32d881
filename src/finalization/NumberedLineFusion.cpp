/*
 * Fuses two engines' versions of a numbered list by choosing one version per item number. Both
 * texts are trimmed and parsed into maps ordered by number, the items under each number are scored
 * against each other, and the winners are joined in ascending order.
 */
#include "finalization/NumberedLineFusion.h"

#include "finalization/PolicyTextHelpers.h"
#include "core/WordHelpers.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace vk::DualEngineMerger {

namespace {

// One or two digits, so item numbers stay within 0 to 99 and parseItemNumber() cannot overflow.
const Regex& numberedLinePattern() {
  static const std::shared_ptr<const Regex> pattern = Regex::builtIn(R"((?m)^\s*(\d{1,2})\.\s*(.+?)\s*$)");
  return *pattern;
}

// The pattern's \d also takes other scripts' digits; only ASCII ones make an item number.
std::optional<int> parseItemNumber(std::u16string_view digits) {
  if (digits.empty()) return std::nullopt;
  int value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// With equal lexical quality, five words and a full stop add 0.26 and three words without one add
// 0.12. That gap of 0.14 exceeds the 0.08 margin in fuseLines().
double lineScore(const std::string& item) {
  const WordList words = normalizedWords(item);
  if (words.empty()) return 0.0;
  return lexicalQualityScore(words) + 0.04 * static_cast<double>(words.size()) +
         (policytext::endsSentence(item) ? 0.06 : 0.0);
}

}  // namespace

NumberedLines numberedLines(std::string_view text) {
  NumberedLines lines;
  const std::u16string utf16 = unicode::toUtf16(text);
  for (const RegexMatch& match : numberedLinePattern().matches(utf16)) {
    const auto number = parseItemNumber(substring(utf16, match.range(1)));
    if (!number) continue;
    // When a number occurs twice, the later line replaces the earlier.
    lines[*number] = unicode::trimmed(unicode::toUtf8(substring(utf16, match.range(2))));
  }
  return lines;
}

FusedLines fuseLines(const NumberedLines& primary, const NumberedLines& classic) {
  NumberedLines numbers = primary;
  // Used for its keys only: the union of both lists' numbers, in order.
  numbers.insert(classic.begin(), classic.end());
  auto itemOf = [](const NumberedLines& lines, int number) {
    const auto found = lines.find(number);
    return found == lines.end() ? std::string() : unicode::trimmed(found->second);
  };

  FusedLines fused;
  bool anyFromPrimary = false;
  for (const auto& [number, unused] : numbers) {
    const std::string p = itemOf(primary, number);
    const std::string c = itemOf(classic, number);
    // The primary keeps ties and near-ties.
    const bool takeClassic = p.empty() || (!c.empty() && lineScore(p) + 0.08 < lineScore(c));
    const std::string& taken = takeClassic ? c : p;
    // Numbers are kept as they were, so a skipped item leaves a gap.
    if (taken.empty()) continue;
    fused.lines.push_back(std::to_string(number) + ". " + taken);
    anyFromPrimary = anyFromPrimary || !takeClassic;
  }
  fused.usedClassicOnly = !fused.lines.empty() && !anyFromPrimary;
  return fused;
}

std::optional<NumberedLineFusionResult> fuseNumberedLines(std::string_view primary, std::string_view classic) {
  const std::string p = unicode::trimmed(primary);
  const std::string c = unicode::trimmed(classic);
  if (p.empty() || c.empty()) return std::nullopt;
  const NumberedLines primaryLines = numberedLines(p);
  const NumberedLines classicLines = numberedLines(c);
  // Counts distinct numbers: lines numbered 1, 2 and 2 make two entries, and there is no fusion.
  if (primaryLines.size() < 3 || classicLines.size() < 3) return std::nullopt;
  FusedLines fused = fuseLines(primaryLines, classicLines);
  if (fused.lines.empty()) return std::nullopt;
  return NumberedLineFusionResult{policytext::join(fused.lines, "\n"), numberedLineFusionMode, fused.usedClassicOnly};
}

}  // namespace vk::DualEngineMerger
