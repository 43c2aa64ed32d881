#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/WordHelpers.h"

namespace vk {

// Turns the classic recogniser's latest, best and stitched texts of a Dual
// session into its one classic text, and times its fast finalisation.
// Where a function returns one of its arguments, it returns it untrimmed.
namespace DualClassicCandidatePolicy {

struct RawWordToken {
  std::string original;    // the whitespace-separated piece, unchanged
  std::string normalized;  // outer punctuation removed, lower-cased; never empty
};

struct CommonRun {
  size_t first = 0;   // start in the first list
  size_t second = 0;  // start in the second list
  size_t length = 0;
  bool operator==(const CommonRun&) const = default;
};

// Delays in seconds of the classic fast finalisation.
struct FastFinalizeTiming {
  double firstDelay = 0.0;
  double rearmDelay = 0.0;
  double quietWindow = 0.0;
  bool operator==(const FastFinalizeTiming&) const = default;
};

// What the finaliser knows of the classic side of a Dual session.
struct ClassicFinalInput {
  std::string_view best{};
  std::string_view stitched{};
  std::string_view latest{};
  std::optional<std::string_view> immediate;  // the final captured at the stop or by the fast fallback
  bool primaryBlank = false;
  int classicResetCount = 0;
  std::string_view sendPhrase{};
};

std::string classicCandidate(std::string_view best, std::string_view stitched, std::string_view latest);
// The one classic text the finaliser weighs against the primary.
std::string classicFinalText(const ClassicFinalInput& input);
std::string resolveFinalText(std::string_view latest, std::string_view candidate, int classicResetCount);
FastFinalizeTiming fastFinalizeTiming(std::string_view text, bool accuracyOverSpeed);

std::vector<RawWordToken> rawWordTokens(std::string_view text);
// Distinct words in both over the smaller distinct-word count; 0 when either list is empty.
double wordOverlapRatio(const WordList& a, const WordList& b);
size_t longestCommonRunLength(const WordList& a, const WordList& b);
// Among equally long runs, the one ending first in `a`, then in `b`.
std::optional<CommonRun> longestCommonRun(const WordList& a, const WordList& b);
// Largest k such that the last k words of `a` are the first k words of `b`.
size_t suffixPrefixOverlap(const WordList& a, const WordList& b);
// Continues `earlier` with `later` where `later` starts repeating its end.
std::optional<std::string> stitch(std::string_view earlier, std::string_view later);
// `best` with the words `later` heard after best's last three words (all of
// a shorter best), found at their place in `later` nearest to theirs in best.
// When `later` does not hold them, best's last word or two are taken as
// revised: they give way to what `later` says after the last three of best's
// words it still holds, unless they hold one of `terms` (the user's words).
// None when `later` holds none of them or says nothing after them.
std::optional<std::string> withLaterTail(std::string_view best, std::string_view later,
                                         const std::vector<std::string>& terms);
std::string joinOnNewLine(std::string_view first, std::string_view second);
std::string mergeReplacingTail(std::string_view first, std::string_view second, size_t droppingLast);

}  // namespace DualClassicCandidatePolicy
}  // namespace vk
