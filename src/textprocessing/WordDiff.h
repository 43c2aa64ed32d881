#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::WordDiff {

// One run of changed words; either side may be empty (words only added or
// only removed). Words keep their letter case and are joined by single spaces.
struct Change {
  std::string original;
  std::string corrected;
  bool operator==(const Change&) const = default;
};

// The text split at whitespace and newlines, empty pieces dropped.
std::vector<std::string> words(std::string_view text);

// Whether two words are the same word ignoring letter case.
bool sameWord(std::string_view a, std::string_view b);

// Distinct lower-cased words both texts share, over the larger count of
// distinct words of either; 0 when neither text has a word.
double similarity(std::string_view a, std::string_view b);

// Longest-common-subsequence lengths of two word lists compared ignoring case:
// (old.size()+1) rows of (new.size()+1) columns, row 0 and column 0 all 0.
std::vector<std::vector<int>> lcsTable(const std::vector<std::string>& oldWords,
                                       const std::vector<std::string>& newWords);

// The runs of changed words from `oldText` to `newText`, in text order.
// A change of letter case alone is no change.
std::vector<Change> changes(std::string_view oldText, std::string_view newText);

}  // namespace vk::WordDiff
