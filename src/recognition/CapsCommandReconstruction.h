#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vk {

// Where a caps run began in an earlier partial result: the word as written
// and its neighbours.
struct CachedCapsTrigger {
  std::string word;
  std::optional<std::string> beforeWord;
  std::optional<std::string> afterWord;
  bool operator==(const CachedCapsTrigger&) const = default;
};

// Where a caps run ended in an earlier partial result.
struct CachedCapsOff {
  std::string word;
  std::optional<std::string> beforeWord;
  bool operator==(const CachedCapsOff&) const = default;
};

// What the session remembers between results of one dictation.
struct CapsCommandCache {
  std::optional<CachedCapsTrigger>& trigger;
  std::optional<CachedCapsOff>& capsOff;
  bool& newlineBefore;
};

// Rebuilds, in a primary transcriber's text, the run of capitals a spoken caps
// command asked for: finds the run's first word (a word written in capitals,
// a remembered trigger, or the classic side's hints), its end (a title-case
// word, the classic text, or a remembered boundary), uppercases the words in
// between and repairs the case around them. Partial results feed the cache so
// that the final one is formatted alike. A text without a trigger comes back
// unchanged. Writes verbose log lines.
std::string reconstructCapsCommands(const std::string& text, const std::optional<std::string>& classicText,
                                    const std::optional<std::string>& classicCapsHint, CapsCommandCache cache,
                                    const std::vector<std::string>& classicResetHints, bool isFinal);

}  // namespace vk
