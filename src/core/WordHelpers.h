#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

using WordList = std::vector<std::string>;

// Courtesy words a control phrase may carry after it.
extern const std::set<std::string> trailingCourtesyWords;

// Maximal runs of non-whitespace characters (Unicode White_Space; CR LF is one
// character). With a finite `maxSplits` splitting stops after that many
// separators and the rest of the text is the last piece. `maxSplits` < 0 means
// no limit.
std::vector<std::string_view> splitOnWhitespace(std::string_view text, long maxSplits = -1,
                                                bool omittingEmptySubsequences = true);
WordList whitespaceTokens(std::string_view text);
// Whitespace pieces with leading and trailing punctuation (category P) removed,
// lower-cased and in NFC; empty pieces dropped.
WordList normalizedWords(std::string_view text);
// Trims characters of `trailing` from the end only, then lower-cases (NFC); none when empty.
std::optional<std::string> normalizedToken(std::string_view token, std::u32string_view trailing);
// Longest run of equal consecutive tokens (trailing . , : ; ! ? trimmed).
size_t longestRepeatRun(std::string_view text);
// 1 for a list without repeats, towards 0 as words repeat or stutter.
double lexicalQualityScore(const WordList& words);
// Whether `needle` occurs as a contiguous run of `haystack`; never an empty needle.
bool containsWordSequence(const WordList& haystack, const WordList& needle);
std::optional<char32_t> firstUnicodeScalar(std::string_view text);
std::optional<std::string> firstCharacter(std::string_view text);
// The first `count` user-perceived characters; a shorter text whole.
std::string firstCharacters(std::string_view text, size_t count);

}  // namespace vk
