/*
 * Decides whether a candidate text should replace the current best one. Each text is reduced once
 * to its words, length and lexical quality, then matched against vocabulary terms and session
 * hints; the hit totals choose the rule, and scores or quality settle the closer cases.
 * updateSessionHints stands apart: it works on the counts handed in and returns them, so the
 * caller must keep the result.
 */
#include "finalization/ClassicAssistPolicy.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "finalization/DualClassicCandidatePolicy.h"
#include "core/WordHelpers.h"

namespace vk {

namespace {

struct TextFacts {
  WordList words;  // normalised
  std::unordered_set<std::string> distinct;
  // Counts pieces of bare punctuation too, so it can exceed words.size(): "yes - no" has 3 pieces
  // and 2 words.
  int wordCount = 0;  // whitespace pieces
  double quality = 0.0;
};

TextFacts factsOf(std::string_view text) {
  TextFacts facts;
  facts.words = normalizedWords(text);
  facts.distinct.insert(facts.words.begin(), facts.words.end());
  facts.wordCount = static_cast<int>(splitOnWhitespace(text).size());
  facts.quality = lexicalQualityScore(facts.words);
  return facts;
}

// A multi-word term only counts as a contiguous run: "new york" is not in "new jersey and york".
bool occurs(const WordList& term, const TextFacts& facts) {
  // A term that normalises to no words takes the other path, which refuses an empty needle, so it
  // never counts as a hit.
  if (term.size() == 1) return facts.distinct.count(term.front()) > 0;
  return containsWordSequence(facts.words, term);
}

// The policy's terms and session hints, normalised once for every text they are looked for in.
struct Needles {
  std::vector<WordList> terms;
  std::vector<WordList> hints;

  explicit Needles(const ClassicAssistPolicy& policy) {
    terms.reserve(policy.vocabularyTerms.size());
    for (const std::string& term : policy.vocabularyTerms) terms.push_back(normalizedWords(term));
    for (const auto& [word, count] : policy.sessionHintCounts)
      if (count >= 2) hints.push_back(normalizedWords(word));
  }
};

struct Hits {
  int terms = 0;
  int hints = 0;
  int total() const { return terms + hints; }
};

// Each term or hint counts once however often the text repeats it; a word that is both counts in
// both.
Hits hitsIn(const TextFacts& facts, const Needles& needles) {
  Hits hits;
  for (const WordList& term : needles.terms)
    if (occurs(term, facts)) ++hits.terms;
  for (const WordList& hint : needles.hints)
    if (occurs(hint, facts)) ++hits.hints;
  return hits;
}

// With a cap of 10, a text of 12 pieces with one term and two hints scores 10 + 5 + 6 = 21.
int scoreOf(const TextFacts& facts, const Hits& hits, int wordCreditCap) {
  return std::min(facts.wordCount, wordCreditCap) + 5 * hits.terms + 3 * hits.hints;
}

bool candidateWinsTie(const TextFacts& candidate, const TextFacts& current) {
  // Qualities within 0.05 of each other count as equal and length decides; if that is equal too,
  // the current text stays.
  if (std::abs(candidate.quality - current.quality) > 0.05) return candidate.quality > current.quality;
  return candidate.wordCount > current.wordCount;
}

}  // namespace

int ClassicAssistPolicy::vocabularyHitCount(std::string_view text) const {
  return hitsIn(factsOf(text), Needles(*this)).total();
}

int ClassicAssistPolicy::candidateScore(std::string_view text) const {
  const TextFacts facts = factsOf(text);
  return scoreOf(facts, hitsIn(facts, Needles(*this)), wordCreditCap);
}

bool ClassicAssistPolicy::breakTie(std::string_view candidate, std::string_view current) const {
  return candidateWinsTie(factsOf(candidate), factsOf(current));
}

bool ClassicAssistPolicy::shouldReplaceBestClassicText(std::string_view candidate, std::string_view current) const {
  // With no current text anything is accepted, even an empty candidate.
  if (current.empty()) return true;
  const Needles needles(*this);
  const TextFacts c = factsOf(candidate);
  const TextFacts k = factsOf(current);
  const Hits hitsC = hitsIn(c, needles);
  const Hits hitsK = hitsIn(k, needles);
  const int hC = hitsC.total();
  const int hK = hitsK.total();

  // More terms win unless the candidate dropped a large part of the text.
  if (hC > hK) return k.wordCount < c.wordCount + maxWordLossForMoreHits;
  // With fewer hits, the candidate must be longer by substantialWordGain and share enough words
  // with the current text. At an overlap of 0.5 its quality may trail by at most 0.05: 0.70
  // against 0.74 passes, 0.60 does not.
  if (hK > hC) {
    if (c.wordCount < k.wordCount + substantialWordGain || c.words.empty() || k.words.empty()) return false;
    const double overlap = DualClassicCandidatePolicy::wordOverlapRatio(c.words, k.words);
    if (overlap < 0.35) return false;
    return overlap >= 0.65 || c.quality + 0.05 >= k.quality;
  }

  const int sC = scoreOf(c, hitsC, wordCreditCap);
  const int sK = scoreOf(k, hitsK, wordCreditCap);
  // The hit totals are equal from here on. Without hits the score is just the capped length, so
  // two texts past the cap tie and the raw count decides.
  if (hC == 0) return sC == sK ? c.wordCount > k.wordCount : sC > sK;
  if (k.quality > c.quality + 0.08 && c.wordCount <= k.wordCount + substantialWordGain) return false;
  // Equal totals can still score differently: a term in place of a hint adds 5 - 3 = 2, which is
  // not enough to carry a much longer candidate.
  if (sC <= sK + 2 && c.wordCount >= k.wordCount + substantialWordGain) return false;
  if (sC == sK) return candidateWinsTie(c, k);
  return sC > sK;
}

ClassicAssistPolicy::SessionHints ClassicAssistPolicy::updateSessionHints(HintCounts counts, HintCounts candidates,
                                                                          const HintWords& classicHints,
                                                                          const HintWords& currentHints) {
  for (const std::string& word : classicHints) {
    const int seen = ++candidates[word];
    const auto found = counts.find(word);
    const int count = found == counts.end() ? 0 : found->second;
    // Words already at 2 or more are left alone, though their sighting was still counted above.
    if (count > 1) continue;
    // A word also among the current hints goes straight to 2, the count Needles asks for.
    // Otherwise a new word gets 1 at its third sighting and 2 at its fourth.
    if (currentHints.count(word) > 0) {
      counts[word] = 2;
    } else if (seen > 2) {
      counts[word] = count + 1;
    }
  }
  return {std::move(counts), std::move(candidates)};
}

}  // namespace vk
