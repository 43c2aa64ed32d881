#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textprocessing/TermTexts.h"

namespace vk {

// A final text after the vocabulary merge, with what was replaced.
struct MergeResult {
  struct Substitution {
    std::string original;     // the replaced tokens, trailing punctuation kept, joined by spaces
    std::string replacement;  // the vocabulary term as stored

    bool operator==(const Substitution&) const = default;
  };

  std::string text;
  std::vector<Substitution> substitutions;

  bool operator==(const MergeResult&) const = default;
};

enum class ShrinkageKind { length, prefix };

// Whether a late engine result is a truncation of the text already committed.
struct ShrinkageCheckResult {
  bool isShrinkage = false;
  std::optional<ShrinkageKind> kind;
  long committedCharacterCount = 0;
  long incomingCharacterCount = 0;
  long committedWordCount = 0;
  long incomingWordCount = 0;
  long droppedTailWords = 0;  // negative when the incoming text has more words

  bool operator==(const ShrinkageCheckResult&) const = default;
};

// "LENGTH_SHRINKAGE" / "PREFIX_SHRINKAGE", as the recogniser's guard line writes them.
const char* shrinkageTrigger(ShrinkageKind kind);

// Puts the user's vocabulary terms into a recognised text: first where the
// second engine heard the term, anchored on the words around it; then where a
// span of the text looks like a misspelling of the term.
namespace ResultMerger {

// One space-separated piece of a text.
struct MergeToken {
  std::string word;      // the piece without its trailing punctuation
  std::string trailing;  // that punctuation, possibly empty
  std::string original;  // the piece as it stood

  bool operator==(const MergeToken&) const = default;
};

// Token positions [startIndex, endIndex).
struct TermOccurrence {
  size_t startIndex = 0;
  size_t endIndex = 0;

  bool operator==(const TermOccurrence&) const = default;
};

// Characters moved from a piece's end into `trailing`.
inline constexpr std::u32string_view mergeTrailingPunctuation = U".,:;!?)\"']";

// Of a vocabulary of more terms than this, a look-alike of almost any word
// is likely among them: the fuzzy pass then leaves alone the words that the
// second recogniser does not contest (those it heard too, and every word
// when it heard nothing). A few terms of the user's own are looked for also
// in such words, as the two recognisers often mishear a name alike, but only
// a slip away from a term: a different name or an everyday word stays.
inline constexpr size_t fewTermsAtMost = 50;

// Whose words the secondary text is: nobody's in a session of one
// recogniser, or a second recogniser's that heard the same speech, which may
// have heard nothing.
enum class SecondarySource { none, recogniser };

// `terms` are the vocabulary store's term texts in stored order. Writes its
// "Merge: " lines through `log` (the length-guard line through `verboseLog`).
MergeResult merge(std::string_view finalText, std::string_view secondaryText, TermTexts terms,
                  SecondarySource source = SecondarySource::none);

// Split at U+0020 only, empty pieces dropped.
std::vector<MergeToken> tokenize(std::string_view text);
std::string rebuildText(const std::vector<MergeToken>& tokens);
// Runs of tokens whose lower-cased words equal `termWords` (lower case) one for one.
std::vector<TermOccurrence> occurrences(const std::vector<std::string>& termWords,
                                        const std::vector<MergeToken>& tokens);

// Lower-cased, letters and numbers only.
std::string compactForm(std::string_view text);
// 2 × shared distinct character bigrams ÷ bigrams of both; exact match for texts under 2 characters.
double diceSimilarity(std::string_view a, std::string_view b);
// 1 − Levenshtein distance ÷ longer length, in characters.
double editSimilarity(std::string_view a, std::string_view b);
bool isLengthCompatible(std::string_view a, std::string_view b);

// The lower-cased runs of letters and numbers of a text ("don't" → "don", "t").
std::vector<std::string> shrinkageWords(std::string_view text);
// `skip` turns the test off (the counts are filled in all the same).
ShrinkageCheckResult detectShrinkage(std::string_view committed, std::string_view incoming, bool skip);

}  // namespace ResultMerger
}  // namespace vk
