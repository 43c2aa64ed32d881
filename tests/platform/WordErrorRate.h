/*
 * Scores a transcript against a reference by edit distance over whole words, split at whitespace
 * and lowercased; punctuation stays attached, so "end." and "end" differ.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace vk::testsupport {

inline std::vector<std::string> lowercaseWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    // Taking unsigned char matters: tolower is undefined for negative values other than EOF.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    words.push_back(word);
  }
  return words;
}

// Substitutions, insertions and deletions that turn the reference's words into
// the hypothesis's, over the reference's word count (case ignored).
inline double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = lowercaseWords(reference);
  const auto hyp = lowercaseWords(hypothesis);
  // Avoids dividing by zero.
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    // One row serves the whole table, so the upper-left value is saved before it is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // Can exceed 1: reference "a" against "b c d" costs 3 edits over 1 word.
  return static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace vk::testsupport
