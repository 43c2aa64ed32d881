/*
 * Decides whether the preview draft should replace or complete a final text that lost words.
 * rescueDraft is the full path: it rejects looping drafts, then tries to restore a lost opening,
 * to reconcile openings that differ, to catch a change of script, and last to extend a final that
 * is a cut-off beginning of the draft. The first step that yields a text wins, and no value means
 * the final stays. Words are matched in normalized form, but results are joined from the original
 * pieces.
 */
#include "finalization/FinalDraftCommitPolicy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "finalization/PolicyTextHelpers.h"
#include "core/WordHelpers.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace vk::FinalDraftCommitPolicy {

// A text that stops on one of these is taken as cut off. Entries must be lower-case, as they are
// looked up with normalized words.
const std::set<std::string> functionWords = {
    "a",     "an",    "the",    "and",     "or",      "but",     "so",     "to",   "of",   "in",
    "on",    "at",    "by",     "for",     "from",    "with",    "into",   "onto", "over", "under",
    "about", "after", "before", "through", "between", "without", "within", "that", "this", "these",
    "those", "my",    "your",   "our",     "their",   "his",     "her",    "its"};

namespace {

// . ! ? " ' ) ] }
constexpr std::string_view kRescueClosingMarks = ".!?\"')]}";

bool endsWithClosingMark(std::string_view text) { return policytext::endsWithAnyOf(text, kRescueClosingMarks); }

size_t tokenCount(std::string_view text) { return splitOnWhitespace(text).size(); }

size_t characterCount(std::string_view text) { return unicode::graphemeCount(text); }

std::string joinedOriginals(const std::vector<RescueToken>& tokens) {
  return policytext::joinOriginals(tokens, tokens.size(), std::vector<RescueToken>{}, 0);
}

// The second range also spans the signs × and ÷; letterCounts has dropped non-letters before it
// asks.
bool isLatinLetter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x00C0 && c <= 0x024F) ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

}  // namespace

std::vector<RescueToken> rescueTokens(std::string_view text) { return DualClassicCandidatePolicy::rawWordTokens(text); }

// Case and spacing are levelled but punctuation stays, so texts that differ by a comma still count
// as different.
std::string comparisonForm(std::string_view text) {
  static const std::shared_ptr<const Regex> whitespaceRun = Regex::builtIn(R"(\s+)");
  return unicode::trimmed(whitespaceRun->replace(unicode::lowercased(text), " "));
}

size_t commonTokenPrefixLength(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n].normalized == b[n].normalized) ++n;
  return n;
}

// Shared distinct words over the larger distinct count: 4 shared between 6 and 8 words give 0.5.
// Order and repeats do not matter.
double tokenSetSimilarity(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const auto overlap = policytext::distinctOverlap(policytext::normalizedForms(a), policytext::normalizedForms(b));
  return static_cast<double>(overlap.shared) / static_cast<double>(std::max(overlap.distinctA, overlap.distinctB));
}

// Finds the longest run of equal words, earliest in `a` and then in `b`. Lengths are tried from 12
// downwards, so a longer match is reported as its first 12 words.
std::optional<CommonRun> findCommonRun(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b,
                                       size_t minimumLength) {
  constexpr size_t kLongestSearched = 12;
  const size_t shortest = std::min(a.size(), b.size());
  if (shortest > kLongestSearched ? minimumLength > kLongestSearched : shortest < minimumLength) return std::nullopt;
  const size_t longest = std::min(shortest, kLongestSearched);
  // At least 1 even for a minimum of 0: an unsigned length is always >= 0 and the loop would not
  // end.
  const size_t floor = std::max<size_t>(minimumLength, 1);

  // Where each form stands in b, so that only matching starts are tried.
  const WordList formsA = policytext::normalizedForms(a);
  const WordList formsB = policytext::normalizedForms(b);
  policytext::WordIds ids;
  const std::vector<int> ia = ids.ids(formsA);
  const std::vector<int> ib = ids.ids(formsB);
  std::unordered_map<int, std::vector<size_t>> positions;
  // Positions are added in ascending order, which the early break in the search relies on.
  for (size_t j = 0; j < ib.size(); ++j) positions[ib[j]].push_back(j);
  auto runAt = [&](size_t i, size_t j, size_t length) {
    return std::equal(ia.begin() + static_cast<std::ptrdiff_t>(i), ia.begin() + static_cast<std::ptrdiff_t>(i + length),
                      ib.begin() + static_cast<std::ptrdiff_t>(j));
  };

  for (size_t length = longest; length >= floor; --length)
    for (size_t i = 0; i + length <= a.size(); ++i)
      for (size_t j : positions[ia[i]]) {
        if (j + length > b.size()) break;
        if (runAt(i, j, length)) return CommonRun{i, j, length};
      }
  return std::nullopt;
}

bool endsOnFunctionWord(std::string_view text) {
  const auto pieces = splitOnWhitespace(text);
  if (pieces.empty()) return false;
  const WordList last = normalizedWords(pieces.back());
  return !last.empty() && functionWords.count(last.front()) > 0;
}

// A combining mark on its own, such as U+0301, lies outside the Latin ranges and so adds to
// `other`, even after a Latin letter.
LetterCounts letterCounts(std::string_view text) {
  LetterCounts counts;
  for (char32_t c : unicode::toUtf32(text)) {
    // The platform's letter set holds marks as well as letters.
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) == 0) continue;
    ++counts.letters;
    if (isLatinLetter(c)) {
      ++counts.latin;
    } else {
      ++counts.other;
    }
  }
  return counts;
}

// True for a mostly Latin draft whose final holds a good share of other letters. The final may
// have at most four words more than the draft: 5 against 9 passes, 5 against 10 does not.
bool finalSwitchedScript(std::string_view draftText, std::string_view finalText) {
  const LetterCounts d = letterCounts(draftText);
  const LetterCounts f = letterCounts(finalText);
  const bool draftLatin = d.latin >= 4 && static_cast<double>(d.latin) / std::max(d.letters, 1) >= 0.7;
  const bool finalOther = f.other >= 4 && static_cast<double>(f.other) / std::max(f.letters, 1) >= 0.45;
  const size_t draftTokens = tokenCount(draftText);
  const size_t finalTokens = tokenCount(finalText);
  return draftLatin && finalOther && draftTokens >= 2 && finalTokens >= 2 && draftTokens + 4 >= finalTokens;
}

// Looks for the first `wordCount` words again anywhere after themselves, not only directly behind,
// so a count of 5 needs at least 10 words.
bool hasRepeatedOpening(std::string_view text, int wordCount) {
  const WordList words = normalizedWords(text);
  if (wordCount <= 0) return false;
  const auto n = static_cast<size_t>(wordCount);
  if (words.size() < 2 * n) return false;
  for (size_t i = n; i + n <= words.size(); ++i)
    if (std::equal(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n),
                   words.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  return false;
}

// Joins the two where the draft's last words reappear within `maximumOffset` words of the final's
// start, longest overlap first. Draft "we should meet on monday" and final "on monday at noon"
// overlap by two and give "we should meet on monday at noon".
std::optional<std::string> spliceAtFinalOpening(const std::vector<RescueToken>& draftTokens,
                                                const std::vector<RescueToken>& finalTokens, size_t minimumOverlap,
                                                size_t maximumOffset) {
  constexpr size_t kLongestSearched = 12;
  const size_t a = draftTokens.size();
  const size_t b = finalTokens.size();
  const size_t shortest = std::min(a, b);
  if ((shortest > kLongestSearched && minimumOverlap > kLongestSearched) || shortest < minimumOverlap)
    return std::nullopt;
  const size_t longest = std::min(shortest, kLongestSearched);
  const size_t floor = std::max<size_t>(minimumOverlap, 1);
  const std::string finalForm = comparisonForm(joinedOriginals(finalTokens));

  for (size_t length = longest; length >= floor; --length) {
    // The draft must keep at least one word in front, the final two words after the overlap.
    if (a - length < 1 || b < length + 2) continue;
    for (size_t i = 0; i <= std::min(maximumOffset, b - length); ++i) {
      const bool same =
          std::equal(finalTokens.begin() + static_cast<std::ptrdiff_t>(i),
                     finalTokens.begin() + static_cast<std::ptrdiff_t>(i + length),
                     draftTokens.end() - static_cast<std::ptrdiff_t>(length),
                     [](const RescueToken& x, const RescueToken& y) { return x.normalized == y.normalized; });
      if (!same) continue;
      std::string candidate = policytext::joinOriginals(draftTokens, a - length, finalTokens, i);
      const std::string form = comparisonForm(candidate);
      // Two words more than the final are required, so the draft has to bring at least two more
      // than the `i` final words that are dropped. The example above has 7 words against 4.
      if (!form.empty() && form != finalForm && tokenCount(candidate) >= b + 2) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> restoreLostOpening(std::string_view draftText, std::string_view finalText) {
  const std::vector<RescueToken> a = rescueTokens(draftText);
  const std::vector<RescueToken> b = rescueTokens(finalText);
  if (a.size() < 4 || b.size() < 4) return std::nullopt;
  // An overlap of two words is enough when it opens the final. Skipping up to four of the final's
  // own words takes an overlap of at least four.
  if (auto spliced = spliceAtFinalOpening(a, b, 2, 0)) return spliced;
  return spliceAtFinalOpening(a, b, 4, 4);
}

// Handles texts that start differently but share much of their wording and a run of four words.
// Both must have words before that run, at least two in the draft and one in the final.
std::optional<std::string> reconcileDivergentOpening(std::string_view draftText, std::string_view finalText) {
  const std::vector<RescueToken> a = rescueTokens(draftText);
  const std::vector<RescueToken> b = rescueTokens(finalText);
  if (a.size() < 6 || b.size() < 6) return std::nullopt;
  if (commonTokenPrefixLength(a, b) > 1 || tokenSetSimilarity(a, b) < 0.45) return std::nullopt;
  const auto run = findCommonRun(a, b, 4);
  if (!run || run->first < 2 || run->second < 1) return std::nullopt;
  // A final that looks cut off, or is at least three words shorter, cannot supply the ending, so
  // the whole draft is returned.
  if (!endsWithClosingMark(finalText) || endsOnFunctionWord(finalText) || a.size() >= b.size() + 3)
    return std::string(draftText);
  // Otherwise the draft's words before the run are followed by the final from the run on. With the
  // run at 4 in the draft and 1 in a 10-word final that makes 13 words, above the 12 required
  // below.
  std::string candidate = policytext::joinOriginals(a, run->first, b, run->second);
  if (candidate.empty() || comparisonForm(candidate) == comparisonForm(finalText) ||
      tokenCount(candidate) < b.size() + 2)
    return std::nullopt;
  return candidate;
}

std::optional<std::string> rescueDraft(std::string_view finalText, std::string_view draftText, bool enabled) {
  const std::string f = unicode::trimmed(finalText);
  const std::string d = unicode::trimmed(draftText);
  if (!enabled || f.empty() || d.empty()) return std::nullopt;
  // A looping preview is no better than the final.
  if (hasRepeatedOpening(d, 5)) return std::nullopt;
  if (auto restored = restoreLostOpening(d, f)) return restored;
  if (auto reconciled = reconcileDivergentOpening(d, f)) return reconciled;
  if (finalSwitchedScript(d, f)) return d;

  const size_t charsF = characterCount(f);
  const size_t charsD = characterCount(d);
  const size_t tokensF = tokenCount(f);
  const size_t tokensD = tokenCount(d);
  // Also keeps the unsigned differences further down from wrapping, as the draft is now longer in
  // characters and in words.
  if (charsF >= charsD || tokensD < tokensF + 3) return std::nullopt;
  // A character prefix, so a final that stops inside a word still counts.
  const std::string formF = comparisonForm(f);
  const std::string formD = comparisonForm(d);
  if (formF.empty() || formD.empty() || !formD.starts_with(formF)) return std::nullopt;

  // Final "we will meet at" against draft "we will meet at the station on monday" ends on a
  // function word, so the draft is taken. A final that does not look cut gives way only to a draft
  // with at least 8 more words or 48 more characters.
  const bool finalLooksCut = endsOnFunctionWord(f) || (!endsWithClosingMark(f) && endsWithClosingMark(d));
  if (finalLooksCut || tokensD - tokensF > 7 || charsD - charsF > 47) return d;
  return std::nullopt;
}

}  // namespace vk::FinalDraftCommitPolicy
