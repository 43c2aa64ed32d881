#include "finalization/DualClassicCandidatePolicy.h"

#include <algorithm>

#include "core/Log.h"
#include "finalization/ControlPhrases.h"
#include "finalization/PolicyTextHelpers.h"
#include "platform/Unicode.h"

namespace vk::DualClassicCandidatePolicy {

namespace {

size_t wordCount(std::string_view text) { return splitOnWhitespace(text).size(); }

// The immediate classic final against the classic recogniser's accumulated
// candidate, when the primary has text of its own.
std::string reconcileImmediateFinal(std::string_view candidate, std::string_view immediate) {
  const std::string trimmedCandidate = unicode::trimmed(candidate);
  const long s = static_cast<long>(wordCount(trimmedCandidate));
  const long v = static_cast<long>(wordCount(unicode::trimmed(immediate)));
  const WordList candidateWords = normalizedWords(candidate);
  const WordList immediateWords = normalizedWords(immediate);
  const size_t overlap = suffixPrefixOverlap(candidateWords, immediateWords);
  if (overlap >= 3 && static_cast<long>(overlap) < v) return mergeReplacingTail(candidate, immediate, overlap);

  const std::string_view candidateOrImmediate = trimmedCandidate.empty() ? immediate : candidate;
  if (s >= 12 && static_cast<double>(v) < static_cast<double>(s) * 0.5) return std::string(candidateOrImmediate);
  if (s >= 20 && v < 9) return std::string(candidateOrImmediate);
  if (s - v >= 4) {
    const bool similar = wordOverlapRatio(candidateWords, immediateWords) >= 0.8 ||
                         containsWordSequence(candidateWords, immediateWords);
    return std::string(similar && !trimmedCandidate.empty() ? candidate : immediate);
  }
  return std::string(immediate);
}

// The most of its last words a kept reading gives up to a later one.
constexpr size_t maxRevisedWords = 2;

// Where the last of `terms` found in the tokens ends; 0 when none is there.
size_t termsEnd(const std::vector<RawWordToken>& tokens, const std::vector<std::string>& terms) {
  if (terms.empty()) return 0;
  const WordList words = policytext::normalizedForms(tokens);
  size_t end = 0;
  for (const std::string& term : terms) {
    const WordList termWords = normalizedWords(term);
    if (termWords.empty() || termWords.size() > words.size()) continue;
    for (size_t start = words.size() - termWords.size() + 1; start-- > 0 && start + termWords.size() > end;) {
      if (std::equal(termWords.begin(), termWords.end(), words.begin() + static_cast<std::ptrdiff_t>(start))) {
        end = start + termWords.size();
        break;
      }
    }
  }
  return end;
}

}  // namespace

std::vector<RawWordToken> rawWordTokens(std::string_view text) {
  std::vector<RawWordToken> tokens;
  for (std::string_view piece : splitOnWhitespace(text)) {
    WordList normalized = normalizedWords(piece);
    if (normalized.empty()) continue;
    tokens.push_back({std::string(piece), std::move(normalized.front())});
  }
  return tokens;
}

double wordOverlapRatio(const WordList& a, const WordList& b) {
  if (a.empty() || b.empty()) return 0.0;
  const auto overlap = policytext::distinctOverlap(a, b);
  return static_cast<double>(overlap.shared) /
         static_cast<double>(std::max<size_t>(1, std::min(overlap.distinctA, overlap.distinctB)));
}

std::optional<CommonRun> longestCommonRun(const WordList& a, const WordList& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  policytext::WordIds ids;
  const std::vector<int> ia = ids.ids(a);
  const std::vector<int> ib = ids.ids(b);
  // Run lengths ending at (i, j), one row at a time.
  std::vector<size_t> previous(b.size() + 1, 0);
  std::vector<size_t> current(b.size() + 1, 0);
  CommonRun best;
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) {
      current[j + 1] = ia[i] == ib[j] ? previous[j] + 1 : 0;
      if (current[j + 1] > best.length) best = {i + 1 - current[j + 1], j + 1 - current[j + 1], current[j + 1]};
    }
    std::swap(previous, current);
  }
  if (best.length == 0) return std::nullopt;
  return best;
}

size_t longestCommonRunLength(const WordList& a, const WordList& b) {
  const auto run = longestCommonRun(a, b);
  return run ? run->length : 0;
}

size_t suffixPrefixOverlap(const WordList& a, const WordList& b) {
  for (size_t k = std::min(a.size(), b.size()); k > 0; --k)
    if (std::equal(a.end() - static_cast<std::ptrdiff_t>(k), a.end(), b.begin())) return k;
  return 0;
}

std::optional<std::string> stitch(std::string_view earlier, std::string_view later) {
  if (unicode::isBlank(earlier) || unicode::isBlank(later)) return std::nullopt;
  const std::vector<RawWordToken> a = rawWordTokens(earlier);
  const std::vector<RawWordToken> b = rawWordTokens(later);
  if (a.empty() || b.empty()) return std::nullopt;
  const auto run = longestCommonRun(policytext::normalizedForms(a), policytext::normalizedForms(b));
  if (!run) return std::nullopt;
  // The later text must pick up right at its start, on a long enough run, and go on after it.
  if (run->second > 2) return std::nullopt;
  if (run->length < (b.size() < 18 ? 6 : b.size() / 3)) return std::nullopt;
  if (run->second + run->length >= b.size()) return std::nullopt;
  if (run->first < (a.size() <= 15 ? 4 : a.size() / 4)) return std::nullopt;
  std::string stitched = policytext::joinOriginals(a, run->first, b, run->second);
  if (stitched.empty()) return std::nullopt;
  return stitched;
}

std::optional<std::string> withLaterTail(std::string_view best, std::string_view later,
                                         const std::vector<std::string>& terms) {
  const std::vector<RawWordToken> a = rawWordTokens(best);
  const std::vector<RawWordToken> b = rawWordTokens(later);
  const size_t anchor = std::min<size_t>(3, a.size());
  if (anchor == 0 || b.size() <= anchor) return std::nullopt;
  const auto matchesAt = [&](size_t end, size_t start) {
    for (size_t k = 0; k < anchor; ++k)
      if (b[start + k].normalized != a[end - anchor + k].normalized) return false;
    return true;
  };
  // Both readings start with the same speech: of the places where best's
  // words stand in `later`, the one nearest to theirs in best is theirs.
  // Searched outward from there; of two as near, the later one.
  const auto nearestPlace = [&](size_t end) -> std::optional<size_t> {
    const size_t own = end - anchor;
    const size_t last = b.size() - anchor;
    for (size_t d = 0; d <= std::max(own, last); ++d) {
      if (own + d <= last && matchesAt(end, own + d)) return own + d;
      if (d <= own && own - d <= last && matchesAt(end, own - d)) return own - d;
    }
    return std::nullopt;
  };
  // The later reading may have heard best's last words anew (one word
  // revised, split in two, two joined into one): those give way to what it
  // says from the last of best's words it still holds. No more than that:
  // a reading that differs further back, or where a term of the user's
  // would go, is a rival one, and best was kept over it.
  const size_t lowestEnd = std::max({anchor, a.size() - std::min(a.size(), maxRevisedWords), termsEnd(a, terms)});
  for (size_t end = a.size(); end >= lowestEnd; --end) {
    const auto start = nearestPlace(end);
    if (!start) continue;
    if (*start + anchor == b.size()) return std::nullopt;
    return policytext::joinOriginals(a, end, b, *start + anchor);
  }
  return std::nullopt;
}

std::string joinOnNewLine(std::string_view first, std::string_view second) {
  const std::string a = unicode::trimmed(first);
  const std::string b = unicode::trimmed(second);
  if (a.empty()) return std::string(second);
  if (b.empty()) return std::string(first);
  return a + "\n" + b;
}

std::string mergeReplacingTail(std::string_view first, std::string_view second, size_t droppingLast) {
  const WordList wordsA = whitespaceTokens(first);
  const WordList wordsB = whitespaceTokens(second);
  // Blank texts, and a tail the first text does not have, fall back to two lines.
  if (wordsA.empty() || wordsB.empty() || droppingLast == 0 || wordsA.size() < droppingLast)
    return joinOnNewLine(first, second);
  WordList words(wordsA.begin(), wordsA.end() - static_cast<std::ptrdiff_t>(droppingLast));
  words.insert(words.end(), wordsB.begin(), wordsB.end());
  return policytext::join(words, " ");
}

std::string classicCandidate(std::string_view best, std::string_view stitched, std::string_view latest) {
  const bool stitchedBlank = unicode::isBlank(stitched);
  if (unicode::isBlank(best)) return std::string(stitchedBlank ? latest : stitched);
  if (stitchedBlank) return std::string(best);
  const size_t b = wordCount(best);
  const size_t s = wordCount(stitched);
  // A stitched text has to be clearly longer, and not a loop of one word.
  if (s >= std::max<size_t>(20, b + 10) && lexicalQualityScore(normalizedWords(stitched)) >= 0.05)
    return std::string(stitched);
  return std::string(best);
}

std::string classicFinalText(const ClassicFinalInput& input) {
  std::optional<std::string_view> immediate = input.immediate;
  // An immediate final that is nothing but a control phrase says nothing.
  if (immediate && unicode::isBlank(applyControlPhrases(*immediate, input.sendPhrase).text)) {
    log("Companion: ignoring immediate classic final candidate (control phrase)");
    immediate.reset();
  }
  const std::string candidate = classicCandidate(input.best, input.stitched, input.latest);
  if (!immediate || unicode::isBlank(*immediate))
    return unicode::isBlank(candidate) ? std::string(input.latest) : candidate;
  if (input.primaryBlank) return resolveFinalText(*immediate, candidate, input.classicResetCount);
  return reconcileImmediateFinal(candidate, *immediate);
}

std::string resolveFinalText(std::string_view latest, std::string_view candidate, int classicResetCount) {
  const std::string l = unicode::trimmed(latest);
  const std::string c = unicode::trimmed(candidate);
  if (l.empty()) return std::string(candidate);
  if (c.empty()) return std::string(latest);

  const size_t nL = wordCount(l);
  const size_t nC = wordCount(c);
  const WordList wl = normalizedWords(l);
  const WordList wc = normalizedWords(c);
  const double ov = wordOverlapRatio(wc, wl);
  const bool contained = containsWordSequence(wc, wl);
  const size_t run = longestCommonRunLength(wc, wl);
  const size_t h = suffixPrefixOverlap(wc, wl);
  const bool endL = policytext::endsSentence(l);
  const bool endC = policytext::endsSentence(c);

  const bool overlapUsable = h >= (nL >= 12 ? nL / 3 : 4) && h < nL;
  const bool mergeWanted = overlapUsable && (!endC || endL);

  // Several restarts: a much longer candidate that shares the words, or the
  // latest text when the candidate has gone into a loop.
  if (classicResetCount >= 2) {
    if (ov >= 0.35 && nC >= nL + 8 && !mergeWanted) return std::string(candidate);
    const double qC = lexicalQualityScore(wc);
    if (qC < 0.12 && lexicalQualityScore(wl) >= qC + 0.1 && nL >= 4) return std::string(latest);
  }
  if (contained && nL <= (nC > 15 ? nC / 2 : 8) && ov >= 0.8) return std::string(candidate);
  if (nL <= 5 && nC >= nL + 10 && (contained || ov >= 0.5)) return std::string(candidate);
  if (endL && !endC && ov >= 0.55 && run >= (nL > 17 ? nL / 3 : 6)) {
    if (auto stitched = stitch(candidate, latest)) return *stitched;
  }
  if (mergeWanted) return mergeReplacingTail(candidate, latest, h);
  if (nC >= nL + 10 && ov >= 0.45 && run >= (nL > 14 ? nL / 3 : 5)) return std::string(candidate);
  return std::string(latest);
}

FastFinalizeTiming fastFinalizeTiming(std::string_view text, bool accuracyOverSpeed) {
  auto pick = [accuracyOverSpeed](FastFinalizeTiming accurate, FastFinalizeTiming fast) {
    return accuracyOverSpeed ? accurate : fast;
  };
  const std::string trimmedText = unicode::trimmed(text);
  if (trimmedText.empty()) return pick({0.58, 0.26, 0.34}, {0.40, 0.18, 0.22});
  const size_t words = wordCount(trimmedText);
  // A finished-looking text can be finalised sooner. CR LF counts as a line feed too.
  const bool looksFinished = (words > 4 && policytext::endsSentence(trimmedText)) ||
                             (words > 8 && trimmedText.find('\n') != std::string::npos);
  if (looksFinished) return pick({0.42, 0.20, 0.24}, {0.24, 0.12, 0.12});
  return pick({0.54, 0.26, 0.32}, {0.36, 0.18, 0.20});
}

}  // namespace vk::DualClassicCandidatePolicy
