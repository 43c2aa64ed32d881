/*
 * Weighs a Dual session's primary text against the classic recogniser's and says which to keep,
 * with a reason code and the features behind it. decide splits both texts into decision tokens,
 * fills a feature snapshot and tries its rules in order, the first match winning; only a doubtful
 * primary that has a confidence summary reaches the ranked rules at the end.
 * choosePrimaryCandidate runs decide on each distinct wording of the primary and keeps the one
 * that fares best. classicHoldsMoreTerms is a separate test on the user's vocabulary. Nothing is
 * kept between calls.
 */
#include "finalization/DualEngineMerger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "finalization/ClassicAssistPolicy.h"
#include "finalization/PolicyTextHelpers.h"
#include "platform/Unicode.h"

namespace vk::DualEngineMerger {

namespace {

// strchr also finds the NUL that ends its list, so without the first test a zero byte would count
// as punctuation.
bool isDecisionTrimByte(char c) { return c != '\0' && std::strchr(".,:;!?()[]{}\"'`", c) != nullptr; }

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decision tokens come out lower-cased and composed, like normalizedWords.
std::string lowerWord(std::string_view piece) { return unicode::nfc(unicode::lowercased(piece)); }

// Trims by bytes first and takes that result when nothing came off or the piece is pure ASCII,
// which holds no combining marks. Otherwise it starts over with whole characters, since the byte
// pass may have cut a mark off its base. The result is a view into `piece`.
std::string_view trimDecisionCharacters(std::string_view piece) {
  size_t b = 0;
  size_t e = piece.size();
  while (b < e && isDecisionTrimByte(piece[b])) ++b;
  while (e > b && isDecisionTrimByte(piece[e - 1])) --e;
  if ((b == 0 && e == piece.size()) || isAscii(piece)) return piece.substr(b, e - b);
  // A quote carrying a combining mark is a different character and stays.
  const std::vector<size_t> bounds = unicode::graphemeBoundaries(piece);
  auto trimmable = [&](size_t i) { return bounds[i + 1] - bounds[i] == 1 && isDecisionTrimByte(piece[bounds[i]]); };
  size_t first = 0;
  size_t last = bounds.size() - 1;
  while (first < last && trimmable(first)) ++first;
  while (last > first && trimmable(last - 1)) --last;
  return piece.substr(bounds[first], bounds[last] - bounds[first]);
}

// Line-break characters; CR LF is one character. Every one of these is a
// character on its own, so scanning scalars counts characters.
int lineBreakCount(std::string_view text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\v' || c == '\f') {
      ++count;
    } else if (c == '\n') {
      // A CR in front has already been counted for the pair, so CR LF LF gives 2.
      if (i == 0 || text[i - 1] != '\r') ++count;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++count;  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xA8 || third == 0xA9) ++count;  // LS, PS
    }
  }
  return count;
}

// Distinct tokens in both over the larger distinct-token count.
double overlapRatioOf(const WordList& a, const WordList& b) {
  const auto overlap = policytext::distinctOverlap(a, b);
  const size_t larger = std::max(overlap.distinctA, overlap.distinctB);
  return larger == 0 ? 0.0 : static_cast<double>(overlap.shared) / static_cast<double>(larger);
}

DualEngineDecision decisionOf(bool useClassic, const char* why, const DualDecisionFeatureSnapshot& features,
                              double scoreClassic) {
  DualEngineDecision d;
  d.useClassic = useClassic;
  d.reason = why;
  d.primaryScore = features.primaryScore;
  d.classicScore = features.classicScore;
  d.avgConfidence = features.confidenceAverage;
  d.lowConfidenceRatio = features.lowConfidenceRatio;
  d.coverageRatio = features.coverageRatio;
  d.overlapRatio = features.overlapRatio;
  d.decisionFeatures = features;
  d.decisionScoreClassic = scoreClassic;
  return d;
}

// A nearly worthless primary gives way to any classic that is no worse. Otherwise the classic
// needs a quality of 0.45 and enough coverage, and without a lead of 0.05 it must also say
// something different: at 0.50 against 0.52 an overlap of 0.5 prefers the classic, 0.7 does not.
bool heuristicPrefersClassic(double pq, double cq, double coverage, double overlap, double coverageBar) {
  if (pq < 0.2) return pq <= cq;
  if (cq < 0.45) return false;
  if (cq >= pq + 0.05) return coverage >= coverageBar;
  return coverage >= coverageBar && overlap < 0.6;
}

// Whether a later primary candidate's decision beats the best one so far.
bool replacesBest(const DualEngineDecision& candidate, const DualEngineDecision& best) {
  // A wording that lets the primary stand beats one that yields to the classic, whatever their
  // scores. On the same side a quality gap above 0.03 decides; within it the newcomer must lower
  // the classic's score by more than 0.04, so near ties keep the earlier candidate.
  if (candidate.useClassic != best.useClassic) return !candidate.useClassic;
  const double gain = candidate.primaryScore - best.primaryScore;
  if (gain > 0.03) return true;
  if (std::abs(gain) > 0.03) return false;
  return candidate.decisionScoreClassic.value_or(0.5) < best.decisionScoreClassic.value_or(0.5) - 0.04;
}

}  // namespace

WordList decisionTokens(std::string_view text) {
  WordList tokens;
  for (std::string_view piece : splitOnWhitespace(text)) {
    const std::string_view core = trimDecisionCharacters(piece);
    if (core.empty()) continue;
    std::string token = lowerWord(core);
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

double classicDecisionScore(const DualDecisionFeatureSnapshot& f) {
  // A weighted sum squeezed through a logistic curve. With equal qualities and endings, coverage,
  // word ratio and overlap all 1 and no confidence, the sum is -0.28 - 0.9 = -1.18, a score of
  // about 0.24; the heuristic's 0.85 lifts that to about 0.42.
  double o = 2.1 * (f.classicScore - f.primaryScore) - 0.28;
  o += 1.35 * std::clamp(f.coverageRatio - 1.0, -1.0, 2.0);
  o -= 0.9 * f.overlapRatio;
  if (f.confidenceAverage) o += 1.1 * (0.55 - *f.confidenceAverage);
  if (f.lowConfidenceRatio) o += 1.1 * (*f.lowConfidenceRatio - 0.4);
  o += 0.35 * ((f.classicEndsWithPunctuation ? 1.0 : 0.0) - (f.primaryEndsWithPunctuation ? 1.0 : 0.0));
  o += 0.45 * std::clamp(f.wordCountRatio - 1.0, -1.0, 1.0);
  if (f.heuristicClassicPreferred) o += 0.85;
  // NaN from outside input must not leave the interval either.
  if (std::isnan(o)) o = 0.0;
  // The clamp keeps the result off exactly 0 and 1, which a larger exponent would round to. It
  // lets NaN through, so the NaN test has to come first.
  return 1.0 / (1.0 + std::exp(-std::clamp(o, -20.0, 20.0)));
}

DualEngineDecision decide(std::string_view primary, std::string_view classic,
                          const std::optional<ConfidenceSummary>& confidence) {
  const WordList tp = decisionTokens(primary);
  const WordList tc = decisionTokens(classic);
  const int pc = static_cast<int>(tp.size());
  const int cc = static_cast<int>(tc.size());
  const int nl = lineBreakCount(classic);

  DualDecisionFeatureSnapshot f;
  f.primaryScore = lexicalQualityScore(tp);
  f.classicScore = lexicalQualityScore(tc);
  f.coverageRatio = pc == 0 ? 0.0 : static_cast<double>(cc) / pc;
  f.overlapRatio = overlapRatioOf(tp, tc);
  if (confidence) {
    f.confidenceAverage = confidence->average;
    f.lowConfidenceRatio = confidence->lowRatio;
    f.tokenCount = confidence->tokenCount;
  }
  // Differs from coverageRatio only for an empty primary: against three classic words coverage is
  // 0 and this is 3.
  f.wordCountRatio = static_cast<double>(cc) / std::max(pc, 1);
  f.wordCountDelta = cc - pc;
  f.primaryEndsWithPunctuation = policytext::endsSentence(primary);
  f.classicEndsWithPunctuation = policytext::endsSentence(classic);
  f.heuristicClassicPreferred = false;

  const double pq = f.primaryScore;
  const double cq = f.classicScore;
  const double coverage = f.coverageRatio;
  const double baseScore = classicDecisionScore(f);
  // Holds `f` by reference with the score taken before the heuristic, so it must not be called
  // once the heuristic flag is set below.
  auto early = [&](bool useClassic, const char* why) { return decisionOf(useClassic, why, f, baseScore); };

  if (pc == 0) return cc > 0 ? early(true, reason::primaryEmpty) : early(false, reason::primaryEmptyClassicShort);

  const bool hasSummary = confidence.has_value();
  // The zeros only fill in for a missing summary; they are not low confidence, hence the
  // hasSummary tests until the block that returns without one.
  const double a = hasSummary ? confidence->average : 0.0;
  const double r = hasSummary ? confidence->lowRatio : 0.0;

  // Spoken "new line" commands leave the classic text mostly line breaks.
  if (nl >= 1 && nl >= cc && (pq < 0.3 || (hasSummary && a < 0.55)))
    return early(true, reason::classicFormattingCommands);

  // A poor or very short primary lowers the bar from four to two. Line breaks count like words, so
  // two words and two breaks pass even the strict bar.
  const bool lenient = (hasSummary && a < 0.45 && r > 0.6) || pq < 0.2 || (pc <= 2 && cc > pc);
  if (cc + nl < (lenient ? 2 : 4)) return early(false, reason::classicTooShort);

  // Each path in here returns, so the rules below can rely on a real average and low ratio.
  if (!hasSummary) {
    if (pc <= 2 && cc > pc) return early(true, reason::noConfidencePrimaryTooShort);
    if (coverage >= 1.8 && cq >= 0.3 && cc >= 4) return early(true, reason::noConfidenceClassicHighCoverage);
    if (pq < 0.2 && cq >= 0.45) return early(true, reason::noConfidencePrimaryGarbled);
    return early(false, reason::noConfidence);
  }

  if (a >= 0.55 && r <= 0.4) return early(false, reason::confidenceHigh);

  // A long primary accepts a relatively shorter classic: four words suffice against ten (0.4) as
  // well as against eight (0.5).
  const double coverageBar = pc >= 10 ? 0.35 : 0.5;
  if (a < 0.45 && r > 0.6 && coverage >= coverageBar) return early(true, reason::confidenceAbysmal);

  // The flag is itself a term of the score, so it is set before scoring again.
  f.heuristicClassicPreferred = heuristicPrefersClassic(pq, cq, coverage, f.overlapRatio, coverageBar);
  const double score = classicDecisionScore(f);
  auto ranked = [&](bool useClassic, const char* why) { return decisionOf(useClassic, why, f, score); };

  // The heuristic's choice still needs a score above 0.45.
  if (f.heuristicClassicPreferred)
    return score <= 0.45 ? ranked(false, reason::lowConfidenceRankerVeto)
                         : ranked(true, reason::lowConfidenceClassicBetter);
  // The distance test puts the bar near 0.58. A score of 0.6 takes the classic, 0.5 keeps the
  // primary as marginal and 0.3 keeps it outright.
  if (score >= 0.55 && std::abs(score - 0.5) >= 0.08) return ranked(true, reason::lowConfidenceRankerClassic);
  if (score > 0.45 && score < 0.55) return ranked(false, reason::rankerMarginalReconcile);
  return ranked(false, reason::lowConfidencePrimaryOk);
}

PrimaryCandidate choosePrimaryCandidate(std::string_view primary, const std::vector<std::string>& alternatives,
                                        std::string_view classic, const std::optional<ConfidenceSummary>& confidence) {
  const std::string trimmedPrimary = unicode::trimmed(primary);
  // A blank primary comes back untrimmed and the alternatives are not looked at.
  if (trimmedPrimary.empty()) return {std::string(primary), "primary"};

  std::vector<PrimaryCandidate> candidates = {{trimmedPrimary, "primary"}};
  std::unordered_set<std::string> seen = {unicode::lowercased(trimmedPrimary)};
  for (size_t k = 0; k < alternatives.size(); ++k) {
    std::string text = unicode::trimmed(alternatives[k]);
    if (text.empty() || !seen.insert(unicode::lowercased(text)).second) continue;
    // The number is the place in `alternatives`, counting skipped blanks and duplicates: after one
    // blank entry the next is primary_alt_2.
    candidates.push_back({std::move(text), "primary_alt_" + std::to_string(k + 1)});
  }
  if (candidates.size() < 2) return candidates.front();

  size_t best = 0;
  DualEngineDecision bestDecision = decide(candidates.front().text, classic, confidence);
  for (size_t i = 1; i < candidates.size(); ++i) {
    DualEngineDecision decision = decide(candidates[i].text, classic, confidence);
    if (replacesBest(decision, bestDecision)) {
      best = i;
      bestDecision = std::move(decision);
    }
  }
  return candidates[best];
}

bool classicHoldsMoreTerms(std::string_view primary, std::string_view classic, std::vector<std::string> terms) {
  if (terms.empty()) return false;
  const ClassicAssistPolicy policy{std::move(terms), {}};
  if (policy.vocabularyHitCount(classic) <= policy.vocabularyHitCount(primary)) return false;
  // Letters, not words: a decoder that lacks a name hears it as several short words.
  auto letters = [](std::string_view text) {
    size_t n = 0;
    for (const auto& token : decisionTokens(text)) n += token.size();
    return n;
  };
  // Three quarters in whole numbers: 15 against 20 passes (60 >= 60), 14 does not. The lengths are
  // UTF-8 bytes of the trimmed tokens.
  return 4 * letters(classic) >= 3 * letters(primary);
}

}  // namespace vk::DualEngineMerger
