/*
 * Decides whether a model's rewrite of a text is still close enough to the input to be used. Both
 * texts are reduced to sets of content words, numeric words and apostrophe words, and the guards
 * compare those sets and the word counts against fixed limits. The proofreading guard runs the
 * rewrite guard first and then narrows it, and the check for answers without restored placeholders
 * builds on both that and the numbered-list comparison. Failing one test is enough to reject a
 * candidate.
 */
#include "finalization/DriftGuards.h"

#include <algorithm>
#include <charconv>

#include "core/Log.h"
#include "finalization/ModelOutputCleanup.h"
#include "finalization/ProtectedTerms.h"
#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk::proofreading {

// Looked up with normalised words, so entries have to be written in that form.
const std::set<std::string> driftStopwords{
    "a",    "an",   "and",  "are",   "as",    "at",   "be",   "by",    "for",   "from",  "has",  "have",
    "if",   "in",   "into", "is",    "it",    "its",  "of",   "on",    "or",    "that",  "the",  "their",
    "then", "there", "these", "they", "this", "to",   "was",  "were",  "will",  "with"};

namespace {

// Shares of distinct content words, except the two length limits, which apply to candidate words
// divided by input words. Precision and novelty add up to 1 when the candidate has content words,
// so the novelty limit is the stricter one: 0.12 already demands a precision of 0.88.
struct Bounds {
  double retention, precision, novelty, lengthLow, lengthHigh;
};

Bounds boundsFor(RewriteStyle level) {
  switch (level) {
    case RewriteStyle::light: return {0.88, 0.6, 0.12, 0.82, 1.08};
    case RewriteStyle::balanced: return {0.76, 0.46, 0.22, 0.72, 1.18};
    case RewriteStyle::heavy: return {0.62, 0.34, 0.35, 0.62, 1.34};
  }
  // A value outside the enumerators gets the light bounds, the tightest of the three.
  return {0.88, 0.6, 0.12, 0.82, 1.08};
}

bool hasDecimalDigit(std::string_view word) {
  for (char32_t c : unicode::toUtf32(word))
    if (unicode::isDecimalDigit(c)) return true;
  return false;
}

// Words are kept whole, so "10am" turned into "10" counts as one number lost and another added.
std::set<std::string> numericWordsOf(const WordList& words) {
  std::set<std::string> out;
  for (const auto& w : words)
    if (hasDecimalDigit(w)) out.insert(w);
  return out;
}

// Length is counted in visible characters, not bytes, so accented letters do not make a short word
// pass.
std::set<std::string> contentWordsOf(const WordList& words) {
  std::set<std::string> out;
  for (const auto& w : words)
    if (unicode::graphemeCount(w) >= 3 && !driftStopwords.contains(w)) out.insert(w);
  return out;
}

// std::includes needs both ranges sorted the same way, which std::set guarantees. An empty part is
// a subset of anything.
bool isSubset(const std::set<std::string>& part, const std::set<std::string>& whole) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Apostrophes survive at the edges too: "'tis," becomes "'tis" and "dogs'." becomes "dogs'".
std::u32string trimmedPunctuationKeepingApostrophes(std::u32string s) {
  auto trims = [](char32_t c) { return unicode::isPunctuation(c) && !isApostrophe(c); };
  size_t begin = 0, end = s.size();
  while (begin < end && trims(s[begin])) ++begin;
  while (end > begin && trims(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

std::set<std::string> numericWords(std::string_view text) { return numericWordsOf(normalizedWords(text)); }

std::set<std::string> contentWords(std::string_view text) { return contentWordsOf(normalizedWords(text)); }

std::set<std::string> apostropheWords(std::string_view text) {
  std::set<std::string> out;
  for (auto piece : splitOnWhitespace(text)) {
    std::u32string word = trimmedPunctuationKeepingApostrophes(unicode::toUtf32(piece));
    // Both apostrophe forms become one, so a candidate that only changes the quote style adds no
    // new word.
    std::replace(word.begin(), word.end(), U'\u2019', U'\'');
    std::string lower = unicode::lowercased(unicode::fromUtf32(word));
    if (lower.find('\'') != std::string::npos) out.insert(std::move(lower));
  }
  return out;
}

std::vector<int64_t> numberedLineValues(std::string_view text) {
  std::vector<int64_t> values;
  std::u16string text16 = unicode::toUtf16(text);
  for (const auto& m : numberedLineRegex().matches(text16)) {
    std::string digits = unicode::toUtf8(substring(text16, m.range(1)));
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Numbers too large for int64_t, or not made up wholly of ASCII digits, are skipped and so do
    // not count as list lines either.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
    values.push_back(value);
  }
  return values;
}

bool passesRewriteDriftGuard(std::string_view input, std::string_view candidate, RewriteStyle level,
                             bool preserveNumbers) {
  WordList inputWords = normalizedWords(input);
  WordList candidateWords = normalizedWords(candidate);
  if (inputWords.empty() || candidateWords.empty()) return false;
  // One direction only: input numbers must survive, while added ones are left to the proofreading
  // guard.
  if (preserveNumbers && !isSubset(numericWordsOf(inputWords), numericWordsOf(candidateWords))) return false;

  auto s = contentWordsOf(inputWords);
  auto c = contentWordsOf(candidateWords);
  // Without content words in the input there is nothing to measure retention against, and the
  // division below would be by zero.
  if (s.empty()) return true;
  double overlap = 0, novel = 0;
  // "send the final report today" against "send the report today" shares 3 of 4 content words:
  // retention 0.75, precision 1, novelty 0, length 4/5 = 0.8. That passes heavy but misses the
  // 0.76 retention of balanced.
  for (const auto& w : c) (s.contains(w) ? overlap : novel) += 1;
  double candidateCount = static_cast<double>(std::max<size_t>(c.size(), 1));
  double retention = overlap / static_cast<double>(s.size());
  double precision = overlap / candidateCount;
  double novelty = novel / candidateCount;
  double lengthRatio = static_cast<double>(candidateWords.size()) / static_cast<double>(inputWords.size());

  Bounds b = boundsFor(level);
  return retention >= b.retention && precision >= b.precision && novelty <= b.novelty && lengthRatio >= b.lengthLow &&
         lengthRatio <= b.lengthHigh;
}

bool passesProofreadDriftGuard(std::string_view input, std::string_view candidate, bool isNumberedList, bool relaxed) {
  RewriteStyle level = (relaxed || isNumberedList) ? RewriteStyle::balanced : RewriteStyle::light;
  if (!passesRewriteDriftGuard(input, candidate, level, isNumberedList)) return false;
  WordList inputWords = normalizedWords(input);
  WordList candidateWords = normalizedWords(candidate);
  if (inputWords.empty() || candidateWords.empty()) return false;

  auto inputNumbers = numericWordsOf(inputWords);
  auto candidateNumbers = numericWordsOf(candidateWords);
  // A new number is refused everywhere. Dropping one is refused only in lists, so plain text may
  // lose a figure and still pass.
  if (!isSubset(candidateNumbers, inputNumbers)) return false;
  if (isNumberedList) {
    if (!isSubset(inputNumbers, candidateNumbers)) return false;
    if (!isSubset(apostropheWords(candidate), apostropheWords(input))) return false;
  }
  double lengthRatio = static_cast<double>(candidateWords.size()) / static_cast<double>(inputWords.size());
  // Both length windows apply, this one and that of the level. Together they allow 0.9 to 1.08 for
  // strict plain text, 0.9 to 1.15 for a strict list and 0.86 to 1.18 when relaxed.
  return relaxed ? (lengthRatio >= 0.86 && lengthRatio <= 1.22) : (lengthRatio >= 0.9 && lengthRatio <= 1.15);
}

bool preservesNumberedList(std::string_view input, std::string_view candidate) {
  auto a = numberedLineValues(input);
  if (a.size() <= 1) return true;
  auto b = numberedLineValues(candidate);
  if (b.size() <= 1) return false;
  std::set<int64_t> distinctA(a.begin(), a.end()), distinctB(b.begin(), b.end());
  double shared = 0;
  for (int64_t v : distinctA) shared += distinctB.contains(v) ? 1 : 0;
  double coverage = shared / static_cast<double>(std::max<size_t>(distinctA.size(), 1));
  double countRatio = static_cast<double>(b.size()) / static_cast<double>(a.size());
  if (a.size() == 2) return coverage >= 1 && countRatio >= 1;
  return coverage >= 0.75 && countRatio >= 0.7;
}

std::optional<std::string> acceptUnprotectedCandidate(std::string_view candidate, std::string_view reason,
                                                      std::string_view input, bool isNumberedList, bool termPresent,
                                                      const std::map<std::string, std::string>& tokenToOriginal) {
  std::string cleaned = cleanModelOutput(candidate);
  size_t listCount = numberedLineRegex().count(cleaned);
  // The relaxed limits apply only when no term is present. All checks run on the cleaned text,
  // which is also what gets returned.
  if (!passesProofreadDriftGuard(input, cleaned, isNumberedList, !termPresent)) return std::nullopt;
  if (isNumberedList && (listCount <= 1 || !preservesNumberedList(input, cleaned))) return std::nullopt;

  // Originals that differ only in case merge into one entry, so they weigh once in the share
  // below.
  std::set<std::string> protectedWords;
  for (const auto& [token, original] : tokenToOriginal) protectedWords.insert(unicode::lowercased(original));
  if (!protectedWords.empty()) {
    double found = static_cast<double>(termsPresent(protectedWords, cleaned).size());
    double required = 1.0;
    // Of four protected words a list has to keep three with a term present and two without; plain
    // text has to keep all four.
    if (isNumberedList && listCount > 1) required = termPresent ? 0.75 : 0.5;
    if (found / static_cast<double>(protectedWords.size()) < required) return std::nullopt;
  }
  // The text is returned as it stands, so an answer still holding this marker, in upper or lower
  // case, is turned down.
  if (unicode::lowercased(cleaned).find("vkterm") != std::string::npos) return std::nullopt;
  log("AI transform: accepted unprotected proofread candidate (" + std::string(reason) + ")");
  return cleaned;
}

}  // namespace vk::proofreading
