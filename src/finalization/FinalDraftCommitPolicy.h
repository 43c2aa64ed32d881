#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "finalization/DualClassicCandidatePolicy.h"

namespace vk {

// Decides once per session whether the live draft (or a splice of draft and
// final) should replace a final result that came back cut short.
namespace FinalDraftCommitPolicy {

// Same shape as the classic policy's word token: original piece and comparison form.
using RescueToken = DualClassicCandidatePolicy::RawWordToken;
using CommonRun = DualClassicCandidatePolicy::CommonRun;

struct LetterCounts {
  int letters = 0;
  int latin = 0;
  int other = 0;
  bool operator==(const LetterCounts&) const = default;
};

// The 38 words a finished sentence rarely ends on.
extern const std::set<std::string> functionWords;

// The text to keep instead of the final text, or none to keep the final text.
std::optional<std::string> rescueDraft(std::string_view finalText, std::string_view draftText, bool enabled);
std::optional<std::string> restoreLostOpening(std::string_view draftText, std::string_view finalText);
std::optional<std::string> spliceAtFinalOpening(const std::vector<RescueToken>& draftTokens,
                                                const std::vector<RescueToken>& finalTokens, size_t minimumOverlap,
                                                size_t maximumOffset);
std::optional<std::string> reconcileDivergentOpening(std::string_view draftText, std::string_view finalText);
bool finalSwitchedScript(std::string_view draftText, std::string_view finalText);
bool hasRepeatedOpening(std::string_view text, int wordCount);
std::vector<RescueToken> rescueTokens(std::string_view text);
// Lower-cased, whitespace runs collapsed to one space, trimmed.
std::string comparisonForm(std::string_view text);
size_t commonTokenPrefixLength(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b);
double tokenSetSimilarity(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b);
std::optional<CommonRun> findCommonRun(const std::vector<RescueToken>& a, const std::vector<RescueToken>& b,
                                       size_t minimumLength);
bool endsOnFunctionWord(std::string_view text);
LetterCounts letterCounts(std::string_view text);

}  // namespace FinalDraftCommitPolicy
}  // namespace vk
