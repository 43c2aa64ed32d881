/*
 * Compares two texts word by word without regard to letter case. Both are split at whitespace and
 * their words folded; a table of longest-common-subsequence lengths is filled from the folded
 * words, then walked from its last cell back to the start to collect the runs that differ. Folded
 * copies only decide which words are equal, while the reported runs carry the words as written. No
 * state is kept between calls.
 */
#include "textprocessing/WordDiff.h"

#include <algorithm>
#include <unordered_set>

#include "core/WordHelpers.h"
#include "platform/Unicode.h"

namespace vk::WordDiff {

namespace {

// Lower-cased and in NFC, so canonically equivalent spellings compare equal.
std::string foldedWord(std::string_view word) { return unicode::nfc(unicode::lowercased(word)); }

std::vector<std::string> foldedWords(const std::vector<std::string>& words) {
  std::vector<std::string> folded;
  folded.reserve(words.size());
  for (const std::string& w : words) folded.push_back(foldedWord(w));
  return folded;
}

std::unordered_set<std::string> distinctFoldedWords(std::string_view text) {
  std::unordered_set<std::string> set;
  for (const std::string& w : words(text)) set.insert(foldedWord(w));
  return set;
}

// Cell (i, j) counts the words shared in order by the first i words of a and the first j of b. The
// extra zero row and column let the formula look back at i - 1 and j - 1 without a bounds check.
std::vector<std::vector<int>> tableOfFolded(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<int>> table(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      table[i][j] = a[i - 1] == b[j - 1] ? table[i - 1][j - 1] + 1 : std::max(table[i - 1][j], table[i][j - 1]);
  return table;
}

// Joins a run collected back to front.
std::string joinedReversed(const std::vector<std::string>& run) {
  std::string text;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if (!text.empty()) text += ' ';
    text += *it;
  }
  return text;
}

}  // namespace

std::vector<std::string> words(std::string_view text) { return whitespaceTokens(text); }

bool sameWord(std::string_view a, std::string_view b) { return foldedWord(a) == foldedWord(b); }

double similarity(std::string_view a, std::string_view b) {
  const auto setA = distinctFoldedWords(a);
  const auto setB = distinctFoldedWords(b);
  const size_t larger = std::max(setA.size(), setB.size());
  if (larger == 0) return 0;
  size_t shared = 0;
  // "a b b" against "B c" gives the sets {a, b} and {b, c}: one shared word over two, so 0.5.
  for (const std::string& w : setA) shared += setB.count(w);
  return static_cast<double>(shared) / static_cast<double>(larger);
}

std::vector<std::vector<int>> lcsTable(const std::vector<std::string>& oldWords,
                                       const std::vector<std::string>& newWords) {
  return tableOfFolded(foldedWords(oldWords), foldedWords(newWords));
}

std::vector<Change> changes(std::string_view oldText, std::string_view newText) {
  const std::vector<std::string> oldWords = words(oldText);
  const std::vector<std::string> newWords = words(newText);
  if (oldWords.empty() && newWords.empty()) return {};
  if (oldWords.empty()) return {Change{"", std::string(newText)}};
  if (newWords.empty()) return {Change{std::string(oldText), ""}};

  const std::vector<std::string> a = foldedWords(oldWords);
  const std::vector<std::string> b = foldedWords(newWords);
  const auto table = tableOfFolded(a, b);

  std::vector<Change> found;
  std::vector<std::string> removed, added;  // pending runs, back to front
  auto emitPending = [&] {
    // Matched words in a row arrive here with nothing pending; without this return each would add
    // an empty change.
    if (removed.empty() && added.empty()) return;
    found.push_back(Change{joinedReversed(removed), joinedReversed(added)});
    removed.clear();
    added.clear();
  };
  size_t i = a.size(), j = b.size();
  // From "a b" to "a c" the walk takes c as added on a tie, then b as removed, and the match on a
  // closes both as one change, b to c.
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
      emitPending();
      --i;
      --j;
    } else if (j > 0 && (i == 0 || table[i][j - 1] >= table[i - 1][j])) {
      added.push_back(newWords[j - 1]);
      --j;
    } else {
      removed.push_back(oldWords[i - 1]);
      --i;
    }
  }
  emitPending();
  // The walk met the last run first.
  std::reverse(found.begin(), found.end());
  return found;
}

}  // namespace vk::WordDiff
