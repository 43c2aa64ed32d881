#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Judges each classic result of a Dual session against the best classic text
// kept so far, and folds recurring classic words into per-session tallies.
// Built per call from the current vocabulary and tallies; holds no other state.
struct ClassicAssistPolicy {
  using HintCounts = std::map<std::string, int>;
  using HintWords = std::set<std::string>;

  struct SessionHints {
    HintCounts counts;
    HintCounts candidates;
  };

  std::vector<std::string> vocabularyTerms;
  HintCounts sessionHintCounts;  // a word with a count of 2 or more is a session hint
  int maxWordLossForMoreHits = 12;
  int substantialWordGain = 18;
  int wordCreditCap = 24;

  bool shouldReplaceBestClassicText(std::string_view candidate, std::string_view current) const;
  // Vocabulary terms plus session hints occurring in the text, each counted once.
  int vocabularyHitCount(std::string_view text) const;
  // Capped word count plus 5 per vocabulary term and 3 per session hint.
  int candidateScore(std::string_view text) const;
  // True when the candidate wins a tie of scores.
  bool breakTie(std::string_view candidate, std::string_view current) const;

  // A classic word becomes a session hint at once when the live text has it
  // too, otherwise on its fourth sighting in classic results.
  static SessionHints updateSessionHints(HintCounts counts, HintCounts candidates, const HintWords& classicHints,
                                         const HintWords& currentHints);
};

}  // namespace vk
