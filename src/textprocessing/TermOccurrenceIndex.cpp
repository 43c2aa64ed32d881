/*
 * Stores a hash and position for each non-empty text, then hashes every piece of a query that has
 * an indexed length and looks it up by binary search.
 */
#include "textprocessing/TermOccurrenceIndex.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace vk {

namespace {

uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

TermOccurrenceIndex::TermOccurrenceIndex(size_t count, const std::function<std::string(size_t)>& textAt) {
  entries_.reserve(count);
  std::unordered_set<size_t> lengths;
  for (size_t i = 0; i < count; ++i) {
    const std::string text = textAt(i);
    if (text.empty()) continue;
    entries_.push_back({hashOf(text), i});
    lengths.insert(text.size());
  }
  lengths_.assign(lengths.begin(), lengths.end());
  std::sort(entries_.begin(), entries_.end());
  std::sort(lengths_.begin(), lengths_.end());
  entries_.shrink_to_fit();
  lengths_.shrink_to_fit();
}

std::vector<size_t> TermOccurrenceIndex::candidates(std::string_view text) const {
  std::vector<size_t> found;
  for (const size_t length : lengths_) {
    // Lengths ascend, so all later ones are too long as well.
    if (length > text.size()) break;
    for (size_t start = 0; start + length <= text.size(); ++start) {
      const uint64_t hash = hashOf(text.substr(start, length));
      // Position 0 sorts lowest, so this lands on the first entry with the hash; texts sharing it
      // follow directly.
      auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{hash, 0});
      for (; it != entries_.end() && it->hash == hash; ++it) found.push_back(it->position);
    }
  }
  // A text occurring twice was pushed twice; unique() needs equal positions side by side.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace vk
