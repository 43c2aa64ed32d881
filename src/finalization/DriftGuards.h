#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "finalization/ProofreadingSettings.h"

namespace vk::proofreading {

// Words too common to say anything about drift.
extern const std::set<std::string> driftStopwords;

// Normalised words holding a decimal digit: "3", "2nd", "4.5", "10am".
std::set<std::string> numericWords(std::string_view text);
// Normalised words of 3 or more characters that are not stop words.
std::set<std::string> contentWords(std::string_view text);
// Lower-cased words holding an apostrophe (a right single quote counts as one).
std::set<std::string> apostropheWords(std::string_view text);
// The numbers of the numbered lines, in order.
std::vector<int64_t> numberedLineValues(std::string_view text);

// Word retention, precision, novelty and length within the bounds of the level.
bool passesRewriteDriftGuard(std::string_view input, std::string_view candidate, RewriteStyle level,
                             bool preserveNumbers);
// The rewrite guard plus: no new numbers, no new contractions in lists, a tight length window.
bool passesProofreadDriftGuard(std::string_view input, std::string_view candidate, bool isNumberedList, bool relaxed);
bool preservesNumberedList(std::string_view input, std::string_view candidate);
// A model answer whose placeholders could not be restored, accepted only when
// it keeps the protected words and stays close to the input; the cleaned
// answer, or none.
std::optional<std::string> acceptUnprotectedCandidate(std::string_view candidate, std::string_view reason,
                                                      std::string_view input, bool isNumberedList, bool termPresent,
                                                      const std::map<std::string, std::string>& tokenToOriginal);

}  // namespace vk::proofreading
